// What one call to a peer costs this process, by gRPC client API: the
// blocking stub; the callback API with each call started from the previous
// one's completion (as a chain of awaited calls runs), one chain or 32 at
// once; and gRPC's completion-queue API on a queue of our own, polled by one
// or two threads of ours, before gRPC's callback threads exist in the process
// and after (they poll the same set of descriptors, and gRPC hands polling
// from one waiting thread to another after each event). The Store is served
// from a child process over loopback TCP, so the CPU and the context switches
// measured here are the client's alone.

#include <sys/resource.h>

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <map>
#include <string>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>
#include <atomic>

#include "peer_process.h"
#include "realistic_device.h"
#include "corvane/store/v1/store_service.grpc.pb.h"

namespace {

namespace storepb = corvane::store::v1;

struct Cost {
  double cpuSeconds;
  long switches;
};

Cost now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
}

std::map<std::string, long> threads() {
  std::map<std::string, long> out;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line, name;
    long n = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(6) + "/" + e->d_name;
      if (line.find("ctxt_switches:") != std::string::npos) n += std::stol(line.substr(line.find(':') + 1));
    }
    out[name] = n;
  }
  closedir(dir);
  return out;
}

void perThread(const std::map<std::string, long>& a, const std::map<std::string, long>& b, int calls) {
  for (const auto& [name, n] : b) {
    auto it = a.find(name);
    long before = it == a.end() ? 0 : it->second;
    if (n - before > calls / 100) std::printf("    %-24s %.2f\n", name.c_str(), double(n - before) / calls);
  }
}

void report(const char* what, int calls, Cost before, Cost after) {
  std::printf("%-28s %8.1f us CPU/call %6.2f switches/call\n", what,
              (after.cpuSeconds - before.cpuSeconds) * 1e6 / calls, double(after.switches - before.switches) / calls);
}

void blocking(storepb::Store::Stub& stub, int calls) {
  storepb::FindDeviceRequest request;
  request.set_id(corvane::bench::kRealisticDeviceId);
  for (int i = 0; i < calls; ++i) {
    grpc::ClientContext context;
    storepb::FindDeviceResponse response;
    if (!stub.FindDevice(&context, request, &response).ok()) std::abort();
  }
}

// Each call on the callback API, the calling thread waiting for its completion.
void waited(storepb::Store::Stub& stub, int calls) {
  storepb::FindDeviceRequest request;
  request.set_id(corvane::bench::kRealisticDeviceId);
  for (int i = 0; i < calls; ++i) {
    grpc::ClientContext context;
    storepb::FindDeviceResponse response;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    stub.async()->FindDevice(&context, &request, &response, [&](grpc::Status status) {
      if (!status.ok()) std::abort();
      std::lock_guard lock(mutex);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
  }
}

// Each call starts from the previous one's completion callback, `inFlight`
// chains at once sharing the calls.
void chained(storepb::Store::Stub& stub, int calls, int inFlight = 1) {
  struct Chains {
    storepb::Store::Stub& stub;
    std::atomic<int> left;
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
  } chains{stub, calls, {}, {}, 0};
  struct Chain {
    Chains* all;
    storepb::FindDeviceRequest request;
    std::unique_ptr<grpc::ClientContext> context;
    storepb::FindDeviceResponse response;
    void next() {
      if (all->left.fetch_sub(1) <= 0) {
        std::lock_guard lock(all->mutex);
        if (--all->running == 0) all->done.notify_one();
        return;
      }
      context = std::make_unique<grpc::ClientContext>();
      all->stub.async()->FindDevice(context.get(), &request, &response, [this](grpc::Status status) {
        if (!status.ok()) std::abort();
        next();
      });
    }
  };
  std::vector<Chain> each(inFlight);
  chains.running = inFlight;
  for (Chain& chain : each) {
    chain.all = &chains;
    chain.request.set_id(corvane::bench::kRealisticDeviceId);
    chain.next();
  }
  std::unique_lock lock(chains.mutex);
  chains.done.wait(lock, [&] { return chains.running == 0; });
}

// Calls on a completion queue of our own, `pollers` threads polling it, each
// call started from a previous call's completion on the thread that polled
// it, `inFlight` chains at once: no other thread takes part unless gRPC's
// callback threads wait on the same polling set.
void ownQueue(storepb::Store::Stub& stub, int calls, int pollers = 1, int inFlight = 1) {
  grpc::CompletionQueue queue;
  struct Chain {
    storepb::FindDeviceRequest request;
    std::unique_ptr<grpc::ClientContext> context;
    storepb::FindDeviceResponse response;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<storepb::FindDeviceResponse>> reader;
  };
  std::vector<Chain> chains(inFlight);
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  auto start = [&](Chain& chain) {
    if (started.fetch_add(1) >= calls) return;
    chain.context = std::make_unique<grpc::ClientContext>();
    chain.reader = stub.PrepareAsyncFindDevice(chain.context.get(), chain.request, &queue);
    chain.reader->StartCall();
    chain.reader->Finish(&chain.response, &chain.status, &chain);
  };
  for (Chain& chain : chains) {
    chain.request.set_id(corvane::bench::kRealisticDeviceId);
    start(chain);
  }
  auto poll = [&] {
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok)) {
      auto* chain = static_cast<Chain*>(tag);
      if (!ok || !chain->status.ok()) std::abort();
      if (finished.fetch_add(1) + 1 == calls) queue.Shutdown();
      start(*chain);
    }
  };
  std::vector<std::thread> others;
  for (int i = 1; i < pollers; ++i) others.emplace_back(poll);
  poll();
  for (auto& t : others) t.join();
}

}  // namespace

int main() {
  corvane::bench::PeerProcess peers;
  if (peers.address().empty()) return 1;
  auto channel = grpc::CreateChannel(peers.address(), grpc::InsecureChannelCredentials());
  storepb::Store::Stub stub(channel);
  blocking(stub, 2000);  // warm up
  constexpr int kCalls = 20000;
  // Before any callback call: gRPC starts its callback threads on the first.
  for (int round = 0; round < 3; ++round) {
    auto ta = threads();
    Cost a = now();
    ownQueue(stub, kCalls);
    Cost b = now();
    report("own queue, alone", kCalls, a, b);
    perThread(ta, threads(), kCalls);
    for (auto [pollers, inFlight] : {std::pair{2, 1}, std::pair{1, 32}, std::pair{2, 32}}) {
      auto t0 = threads();
      Cost c0 = now();
      ownQueue(stub, kCalls, pollers, inFlight);
      Cost c1 = now();
      std::printf("own queue, %d pollers, %2d in flight", pollers, inFlight);
      report("", kCalls, c0, c1);
      perThread(t0, threads(), kCalls);
    }
  }
  chained(stub, 2000);
  for (int round = 0; round < 3; ++round) {
    auto ta = threads();
    Cost a = now();
    blocking(stub, kCalls);
    Cost b = now();
    auto tb = threads();
    chained(stub, kCalls);
    Cost c = now();
    auto tc = threads();
    report("blocking stub", kCalls, a, b);
    perThread(ta, tb, kCalls);
    report("callback, chained", kCalls, b, c);
    perThread(tb, tc, kCalls);
    {
      auto t0 = threads();
      Cost c0 = now();
      chained(stub, kCalls, 32);
      report("callback, 32 chains", kCalls, c0, now());
      perThread(t0, threads(), kCalls);
    }
    waited(stub, kCalls);
    Cost d = now();
    auto td = threads();
    report("callback, waited", kCalls, c, d);
    perThread(tc, td, kCalls);
    ownQueue(stub, kCalls);
    Cost e = now();
    report("own queue, callback threads", kCalls, d, e);
    perThread(td, threads(), kCalls);
  }
  return 0;
}
