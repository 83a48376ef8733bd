#pragma once

// What the benchmarks of ReconfigureDevice share: the whole server in this
// process, against the fake Store and Lambda service answering from memory,
// and a way to run calls from many threads for a while.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "fakes/fake_lambda.h"
#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "reconfig/reconfig_grpc_server.h"

namespace corvane::bench {

// The CPU time the whole process used so far (getrusage), in seconds.
double processCpuSeconds();

struct Measurement {
  double callsPerSecond;
  double cpuPerCall;  // seconds
};

// Runs `call` on `concurrency` threads, each calling again as soon as its
// call ends, for `duration`. Aborts when a call fails.
template <typename Call>
Measurement measure(int concurrency, std::chrono::milliseconds duration, Call call) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  const double cpuBefore = processCpuSeconds();
  const auto start = Clock::now();
  for (int t = 0; t < concurrency; ++t) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (!call()) std::abort();
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = processCpuSeconds() - cpuBefore;
  return {static_cast<double>(calls.load()) / seconds, cpu / static_cast<double>(calls.load())};
}

// The Reconfig server with its peers, all on loopback in this process: the
// realistic device (realistic_device.h) in the Store, the reconfiguration
// lambda answering with its endpoints.
struct InProcessReconfig {
  InProcessReconfig();

  fakes::FakeStore store;
  fakes::FakeLambda lambda;
  store::v1::Device device;  // the realistic device, as stored
  fakes::LoopbackServer peers;
  reconfig::ReconfigGrpcServer engine;
  fakes::LoopbackServer front;
  std::unique_ptr<reconfig::v1::Reconfig::Stub> client;  // over one channel to `front`
};

}  // namespace corvane::bench
