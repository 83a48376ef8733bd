// The rollout engine of corvane-reconfig (RolloutRunner with the work of
// ReconfigureDevice) against the whole server in this process, with the fake
// Store and Lambda service answering from memory, over 5,000 distinct
// devices shaped as the realistic device of realistic_device.h:
//
//   (a) the server's throughput at concurrency 32: 32 threads of synchronous
//       ReconfigureDevice calls on one channel, as reconfigure_bench measures
//       it, over the same 5,000 ids;
//   (a') as (a), each call with the deadline a rollout gives it;
//   (b) a rollout of the 5,000 ids at concurrency 32, its JSON lines and
//       progress written to /dev/null;
//
// measured in turns so that all see the same machine; the target is (b) >=
// 90 % of (a): the client is not what limits a rollout.
//
// Then the memory of the engine alone, each figure from a fresh process:
// the growth of the peak RSS over a rollout of 5,000 and of 50,000 ids (read
// from a file) with a per-device work that answers at once, next to that of
// the set of those ids alone, which is all the engine keeps per id.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <grpcpp/client_context.h>

#include "in_process_reconfig.h"
#include "reconfig_cli/device_ids.h"
#include "reconfig_cli/reconfigure_work.h"
#include "reconfig_cli/rollout_runner.h"

namespace {

using namespace corvane;
namespace reconfigpb = corvane::reconfig::v1;
using reconfigcli::DeviceOutcome;
using reconfigcli::OutcomeKind;

constexpr int kConcurrency = 32;
constexpr std::size_t kFleet = 5000;

std::string fleetId(std::size_t i) {
  char id[64];
  std::snprintf(id, sizeof id, "device-c6hq1gvnq2n3k1rt%06zu", i);
  return id;
}

long peakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A progress that draws as it would in a log, into nothing.
reconfigcli::RolloutProgress::Options quietProgress() {
  reconfigcli::RolloutProgress::Options options;
  options.write = [](const std::string&) {};
  return options;
}

struct Turn {
  double callsPerSecond;
  double cpuPerCall;  // seconds, the whole process's
};

// (a): every id once, by 32 threads each calling as soon as its call ended.
template <typename Call>
Turn directOnce(Call call, const std::vector<std::string>& ids) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  const double cpuBefore = bench::processCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kConcurrency; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < ids.size();) {
        if (!call(ids[i])) std::abort();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = bench::processCpuSeconds() - cpuBefore;
  return {static_cast<double>(ids.size()) / seconds, cpu / static_cast<double>(ids.size())};
}

// (b): a rollout of every id.
Turn rolloutOnce(const reconfigcli::DeviceWork& work, const std::vector<std::string>& ids, std::FILE* sink) {
  auto source = reconfigcli::DeviceIds::open(ids, std::nullopt);
  if (!source.ok()) std::abort();
  reconfigcli::RolloutRunner runner(work, {kConcurrency, 0});
  reconfigcli::RolloutProgress progress(quietProgress());
  const double cpuBefore = bench::processCpuSeconds();
  const auto report = runner.run(**source, {sink, &progress, false, nullptr});
  const double cpu = bench::processCpuSeconds() - cpuBefore;
  if (report.tally.failed != 0 || report.tally.done() != ids.size()) {
    std::fprintf(stderr, "the rollout failed %zu devices\n", report.tally.failed);
    std::exit(1);
  }
  return {static_cast<double>(ids.size()) / report.elapsed.count(), cpu / static_cast<double>(ids.size())};
}

// In a process of its own: the peak RSS growth, in KiB, of a rollout of
// `count` ids from a file with work that answers at once ("runner"), or of
// the set of those ids alone ("set").
int memoryChild(const std::string& what, std::size_t count) {
  char path[] = "/tmp/rollout-bench-ids-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return 1;
  ::close(fd);
  {
    std::ofstream out(path);
    for (std::size_t i = 0; i < count; ++i) out << fleetId(i) << '\n';
  }
  const long before = peakRssKb();
  if (what == "set") {
    std::unordered_set<std::string> seen;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) seen.insert(line);
    if (seen.size() != count) return 1;
  } else {
    auto source = reconfigcli::DeviceIds::open({}, std::string(path));
    if (!source.ok()) return 1;
    std::FILE* sink = std::fopen("/dev/null", "w");
    reconfigcli::RolloutRunner runner(
        [](const std::string& id) {
          DeviceOutcome outcome{OutcomeKind::Changed};
          outcome.fields["configId"] = "config-" + id;
          return outcome;
        },
        {kConcurrency, 0});
    reconfigcli::RolloutProgress progress(quietProgress());
    const auto report = runner.run(**source, {sink, &progress, false, nullptr});
    std::fclose(sink);
    if (report.tally.changed != count) return 1;
  }
  ::unlink(path);
  std::printf("%ld\n", peakRssKb() - before);
  return 0;
}

long memoryOf(const std::string& what, std::size_t count) {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) std::abort();
  self[length] = '\0';
  const std::string command = "'" + std::string(self) + "' " + what + " " + std::to_string(count);
  std::FILE* child = ::popen(command.c_str(), "r");
  long kib = -1;
  if (child == nullptr || std::fscanf(child, "%ld", &kib) != 1 || ::pclose(child) != 0) {
    std::fprintf(stderr, "%s failed\n", command.c_str());
    std::exit(1);
  }
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) return memoryChild(argv[1], std::strtoul(argv[2], nullptr, 10));
  logging::standardLogger().setLevel(logging::Level::Error);

  bench::InProcessReconfig server;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kFleet; ++i) {
    ids.push_back(fleetId(i));
    store::v1::Device device = server.device;
    device.set_id(ids.back());
    server.store.putDevice(device);
  }
  server.store.keepCalls(false);
  server.lambda.keepRuns(false);

  auto reconfigure = [&server](const std::string& id) {
    grpc::ClientContext context;
    reconfigpb::ReconfigureDeviceRequest request;
    request.set_device_id(id);
    reconfigpb::ReconfigureDeviceResponse response;
    return server.client->ReconfigureDevice(&context, request, &response).ok();
  };
  // The same with the deadline a rollout gives each call, which the server
  // passes on to its own calls to the Store and the Lambda service.
  auto reconfigureWithDeadline = [&server](const std::string& id) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    reconfigpb::ReconfigureDeviceRequest request;
    request.set_device_id(id);
    reconfigpb::ReconfigureDeviceResponse response;
    return server.client->ReconfigureDevice(&context, request, &response).ok();
  };
  // One channel, as the command makes.
  const reconfigcli::DeviceWork work = reconfigcli::reconfigureWork(server.front.address(), std::chrono::seconds(60));
  std::FILE* devNull = std::fopen("/dev/null", "w");

  // The first call of each device stores its configuration; from then on
  // the device names it, and every call finds it unchanged, as in
  // reconfigure_bench.
  std::mutex mutex;
  std::map<std::string, std::string> configIds;
  // The first device alone: it stores the endpoints every device publishes.
  if (!reconfigure(ids.front())) std::abort();
  rolloutOnce(
      [&](const std::string& id) {
        DeviceOutcome outcome = work(id);
        std::lock_guard lock(mutex);
        configIds[id] = outcome.fields.value("configId", "");
        return outcome;
      },
      ids, devNull);
  for (const auto& [id, configId] : configIds) {
    if (configId.empty()) std::abort();
    store::v1::Device device = server.device;
    device.set_id(id);
    device.set_config_id(configId);
    server.store.putDevice(device);
  }
  directOnce(reconfigure, ids);

  // Each turn measures the three in another order, so that a drift of the
  // machine's speed weighs on all alike; the figures are the medians.
  const int turns = 6;
  std::vector<double> direct, deadline, rollout, ratios, deadlineRatios, directCpu, deadlineCpu, rolloutCpu;
  for (int turn = 0; turn < turns; ++turn) {
    Turn a{};
    Turn aDeadline{};
    Turn b{};
    for (int step = 0; step < 3; ++step) {
      switch ((turn + step) % 3) {
        case 0: a = directOnce(reconfigure, ids); break;
        case 1: aDeadline = directOnce(reconfigureWithDeadline, ids); break;
        default: b = rolloutOnce(work, ids, devNull); break;
      }
    }
    direct.push_back(a.callsPerSecond);
    deadline.push_back(aDeadline.callsPerSecond);
    rollout.push_back(b.callsPerSecond);
    directCpu.push_back(a.cpuPerCall);
    deadlineCpu.push_back(aDeadline.cpuPerCall);
    rolloutCpu.push_back(b.cpuPerCall);
    ratios.push_back(b.callsPerSecond / a.callsPerSecond);
    deadlineRatios.push_back(b.callsPerSecond / aDeadline.callsPerSecond);
    std::printf("turn %d: (a) %5.0f/s  (a') %5.0f/s  (b) %5.0f/s  (b)/(a) %5.1f %%  (b)/(a') %5.1f %%\n", turn + 1,
                a.callsPerSecond, aDeadline.callsPerSecond, b.callsPerSecond, ratios.back() * 100,
                deadlineRatios.back() * 100);
  }
  std::fclose(devNull);
  std::printf("(a)  ReconfigureDevice, 32 threads                %8.0f calls/s  %8.1f us CPU/call (medians)\n",
              median(direct), median(directCpu) * 1e6);
  std::printf("(a') the same, each call with a 60 s deadline     %8.0f calls/s  %8.1f us CPU/call\n", median(deadline),
              median(deadlineCpu) * 1e6);
  std::printf("(b)  rollout of %zu ids, concurrency 32          %8.0f calls/s  %8.1f us CPU/call\n", kFleet,
              median(rollout), median(rolloutCpu) * 1e6);
  std::printf("rollout / server (a) (target >= 90 %%)           %8.1f %% (median of the turns' ratios)\n",
              median(ratios) * 100);
  std::printf("rollout / server with deadlines (a')            %8.1f %%\n", median(deadlineRatios) * 100);

  const long runner5k = memoryOf("runner", 5000);
  const long runner50k = memoryOf("runner", 50000);
  const long set5k = memoryOf("set", 5000);
  const long set50k = memoryOf("set", 50000);
  std::printf("peak RSS growth, runner alone:  5,000 ids %7ld KiB   50,000 ids %7ld KiB\n", runner5k, runner50k);
  std::printf("peak RSS growth, the id set:    5,000 ids %7ld KiB   50,000 ids %7ld KiB\n", set5k, set50k);
  std::printf("runner beyond the id set:       5,000 ids %7ld KiB   50,000 ids %7ld KiB\n", runner5k - set5k,
              runner50k - set50k);
  return 0;
}
