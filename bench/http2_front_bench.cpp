// Noop calls through the HTTP/2 front versus the same gRPC server reached
// directly on a listening port of its own (opened only here), at 1 and at 64
// calls in flight on one connection.
//
// How CPU is measured: the gRPC server and the front run in a child process
// of their own (this program started again with --serve), the clients in this
// one. Around each timed loop the child reports its getrusage(RUSAGE_SELF)
// (user + system time of all its threads, and its context switches), so
// "server_cpu_us_per_call" is the server side's CPU per call: the gRPC server
// alone on the direct path, the gRPC server plus the front through the front.
// "total_cpu_us_per_call" adds this process's own CPU (the client's), which
// is what one process holding client and server would measure. (In one
// process gRPC's pollers serve client and server sockets alike, which
// flatters the direct path; hence the two processes.) The summary at the end
// divides the front's figures by the direct ones; the target is at most 1.3.
// With CPU_AFFINITY set (as for the server: "0", "0-1"), the child keeps its
// threads on those CPUs.
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/cpu_affinity.h"
#include "app/grpc_server.h"
#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "http2_front/http2_server.h"

namespace {

namespace reconfigpb = corvane::reconfig::v1;
using corvane::http2_front::Http2Server;
using corvane::http2_front::Listener;
using corvane::http2_front::Router;

class NoopService final : public reconfigpb::Reconfig::Service {
 public:
  grpc::Status Noop(grpc::ServerContext*, const reconfigpb::NoopRequest*, reconfigpb::NoopResponse*) override {
    return grpc::Status::OK;
  }
};

// ---- the server process ----

// Serves until standard input ends: prints "directPort frontPort", then
// answers each "usage" line with "cpuSeconds contextSwitches".
int serve() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // CPU_AFFINITY places the server's threads as the server's own setting does.
  if (const char* cpus = std::getenv("CPU_AFFINITY"); cpus != nullptr && *cpus != '\0') {
    auto list = corvane::app::parseCpuList(cpus);
    if (!list.ok() || !corvane::app::keepThreadsOn(*list).ok()) {
      std::cerr << "cannot place the server on CPU_AFFINITY " << cpus << "\n";
      return 1;
    }
  }
  NoopService service;
  int directPort = 0;
  auto built = corvane::app::buildGrpcServer({&service}, [&](grpc::ServerBuilder& builder) {
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &directPort);
  });
  if (!built) {
    std::cerr << built.error().message() << "\n";
    return 1;
  }
  std::unique_ptr<grpc::Server> grpc = std::move(built).value();
  auto router = std::make_shared<Router>();
  if (!router->addRoute("/corvane.reconfig.v1.Reconfig", corvane::app::grpcUpstream(*grpc))) return 1;
  router->open();
  auto listener = Listener::listen("127.0.0.1", 0);
  if (!listener) {
    std::cerr << listener.error().message() << "\n";
    return 1;
  }
  auto front = Http2Server::start(std::move(listener).value(), router, nullptr);
  if (!front) {
    std::cerr << front.error().message() << "\n";
    return 1;
  }
  std::cout << directPort << " " << (*front)->port() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    std::cout << seconds(usage.ru_utime) + seconds(usage.ru_stime) << " " << usage.ru_nvcsw + usage.ru_nivcsw
              << std::endl;
  }
  std::_Exit(0);  // no orderly teardown needed, and none waited for
}

// ---- the client process ----

class ServerProcess {
 public:
  explicit ServerProcess(const char* self) {
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(toChild[0], STDIN_FILENO);
      ::dup2(fromChild[1], STDOUT_FILENO);
      ::close(toChild[1]);
      ::close(fromChild[0]);
      ::execl("/proc/self/exe", self, "--serve", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    to_ = ::fdopen(toChild[1], "w");
    from_ = ::fdopen(fromChild[0], "r");
    if (std::fscanf(from_, "%d %d", &directPort_, &frontPort_) != 2)
      throw std::runtime_error("the server did not start");
  }
  ~ServerProcess() {
    std::fclose(to_);  // the server ends at the end of its input
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::fclose(from_);
  }

  int port(bool viaFront) const { return viaFront ? frontPort_ : directPort_; }

  // The server process's CPU seconds and context switches so far.
  std::pair<double, long> usage() {
    std::fputs("usage\n", to_);
    std::fflush(to_);
    double cpu = 0;
    long switches = 0;
    if (std::fscanf(from_, "%lf %ld", &cpu, &switches) != 2) throw std::runtime_error("the server did not answer");
    return {cpu, switches};
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  int directPort_ = 0;
  int frontPort_ = 0;
};

ServerProcess* serverProcess = nullptr;

double clientCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Run {
  int64_t iterations;
  double serverCpu;  // microseconds per call
  double totalCpu;
};

// Every run, by (through the front, calls in flight). Google Benchmark first
// runs each case briefly to size it; the measured runs are those with the
// most iterations.
std::map<std::pair<bool, int>, std::vector<Run>>& runs() {
  static std::map<std::pair<bool, int>, std::vector<Run>> all;
  return all;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The medians (server, total) of the measured runs, and how many there were.
struct Medians {
  double server;
  double total;
  std::size_t runs;
};

Medians measured(const std::vector<Run>& all) {
  int64_t most = 0;
  for (const Run& run : all) most = std::max(most, run.iterations);
  std::vector<double> server;
  std::vector<double> total;
  for (const Run& run : all) {
    if (run.iterations != most) continue;
    server.push_back(run.serverCpu);
    total.push_back(run.totalCpu);
  }
  return {median(server), median(total), server.size()};
}

// `count` Noop calls at once, started with the callback API; returns when all are done.
bool noopBatch(reconfigpb::Reconfig::Stub& stub, int count) {
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<reconfigpb::NoopResponse> responses(static_cast<std::size_t>(count));
  const reconfigpb::NoopRequest request;
  std::mutex mutex;
  std::condition_variable done;
  int left = count;
  bool allOk = true;
  for (int i = 0; i < count; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    stub.async()->Noop(contexts.back().get(), &request, &responses[static_cast<std::size_t>(i)],
                       [&](grpc::Status status) {
                         std::lock_guard lock(mutex);
                         allOk = allOk && status.ok();
                         if (--left == 0) done.notify_one();
                       });
  }
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return left == 0; });
  return allOk;
}

void Noop(benchmark::State& state) {
  const bool viaFront = state.range(0) == 1;
  const int inFlight = static_cast<int>(state.range(1));
  grpc::ChannelArguments args;
  args.SetInt("bench.channel", viaFront ? 1 : 0);  // keeps the two channels' connections apart
  auto stub = reconfigpb::Reconfig::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(serverProcess->port(viaFront)), grpc::InsecureChannelCredentials(), args));
  if (!noopBatch(*stub, inFlight)) {  // connects and warms up
    state.SkipWithError("Noop failed");
    return;
  }
  int64_t calls = 0;
  const auto before = serverProcess->usage();
  const double clientBefore = clientCpuSeconds();
  for (auto _ : state) {
    if (inFlight == 1) {
      grpc::ClientContext context;
      reconfigpb::NoopResponse response;
      if (!stub->Noop(&context, reconfigpb::NoopRequest(), &response).ok()) state.SkipWithError("Noop failed");
    } else if (!noopBatch(*stub, inFlight)) {
      state.SkipWithError("Noop failed");
    }
    calls += inFlight;
  }
  const double clientCpu = clientCpuSeconds() - clientBefore;
  const auto after = serverProcess->usage();
  const double serverCpuPerCall = (after.first - before.first) * 1e6 / static_cast<double>(calls);
  const double totalCpuPerCall = serverCpuPerCall + clientCpu * 1e6 / static_cast<double>(calls);
  state.SetItemsProcessed(calls);
  state.counters["server_cpu_us_per_call"] = serverCpuPerCall;
  state.counters["total_cpu_us_per_call"] = totalCpuPerCall;
  state.counters["server_switches_per_call"] =
      static_cast<double>(after.second - before.second) / static_cast<double>(calls);
  runs()[{viaFront, inFlight}].push_back(Run{state.iterations(), serverCpuPerCall, totalCpuPerCall});
}
BENCHMARK(Noop)
    ->ArgNames({"front", "in_flight"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 64})
    ->Args({1, 64})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--serve") == 0) return serve();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ServerProcess process(argv[0]);
  serverProcess = &process;
  benchmark::RunSpecifiedBenchmarks();
  for (const int inFlight : {1, 64}) {
    const auto direct = runs().find({false, inFlight});
    const auto front = runs().find({true, inFlight});
    if (direct == runs().end() || front == runs().end()) continue;
    const Medians d = measured(direct->second);
    const Medians f = measured(front->second);
    std::printf(
        "%2d in flight (medians of %zu and %zu runs), front / direct CPU per Noop call: "
        "server %.1f / %.1f us = %.2f; client and server %.1f / %.1f us = %.2f\n",
        inFlight, f.runs, d.runs, f.server, d.server, f.server / d.server, f.total, d.total, f.total / d.total);
  }
  serverProcess = nullptr;
  benchmark::Shutdown();
  return 0;
}
