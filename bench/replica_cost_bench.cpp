// What one replica of the server costs per call: the built server as its own
// process (the release binary), its Store and Lambda the in-memory fakes
// served from a second process over loopback TCP (peer_process.h), Redis a
// real redis-server, the clients in this process. For ReconfigureDevice (the
// realistic device, found unchanged as in a steady rollout) and for Noop, at
// 1 and 32 calls in flight, it prints
//
//   - the server's CPU per call (utime + stime from /proc/PID/stat),
//   - its context switches per call (summed over its threads, process_cost.h) and per peer call,
//   - calls per second,
//   - its RSS idle and its peak under 32 reconfigurations in flight,
//
// for every server variant named on the command line, the measurements of the
// variants interleaved (round after round, each scenario measured on every
// variant in turn, the order reversed every other round), so that a change in
// the machine's load weighs on all alike; each variant's figures are also
// given as the median of the rounds' ratios to the first variant's.
//
//   replica_cost_bench [--base SERVER_BINARY] [--variant NAME=ENV=VALUE[,ENV=VALUE...]]...
//                      [--seconds S] [--rounds R]
//
// --base puts another server binary first (scripts/bench-replica-cost builds
// one from a commit); --variant adds the built binary with more environment
// (LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2, say).
#include <grpcpp/create_channel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "logging/logger.h"
#include "peer_process.h"
#include "process_cost.h"
#include "realistic_device.h"
#include "server_process.h"
#include "testing/redis_server.h"

namespace {

using namespace corvane;
namespace reconfigpb = corvane::reconfig::v1;
using Clock = std::chrono::steady_clock;

// A server to measure: its name in the tables, its binary and what it gets
// in its environment besides the peers' addresses.
struct ServerBuild {
  std::string name;
  std::string binary;  // empty: the built one
  std::vector<std::string> env;
};

struct Options {
  std::vector<ServerBuild> variants;
  double seconds = 2;
  int rounds = 5;
};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

bool parse(int argc, char** argv, Options& options) {
  std::vector<ServerBuild> extra;
  std::string base;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (flag == "--base") {
      base = value;
    } else if (flag == "--variant") {
      const auto equals = value.find('=');
      if (equals == std::string::npos) return false;
      extra.push_back({value.substr(0, equals), "", split(value.substr(equals + 1), ',')});
    } else if (flag == "--seconds") {
      options.seconds = std::atof(value.c_str());
    } else if (flag == "--rounds") {
      options.rounds = std::atoi(value.c_str());
    } else {
      return false;
    }
  }
  if (!base.empty()) options.variants.push_back({"base", base, {}});
  options.variants.push_back({"this", "", {}});
  options.variants.insert(options.variants.end(), extra.begin(), extra.end());
  return options.seconds > 0 && options.rounds > 0;
}

// One server under measurement and its client.
struct Variant {
  Variant(const ServerBuild& what, const std::string& peers, const std::string& redis)
      : build(what), server("http://" + peers, "http://" + peers, redis, what.env, what.binary) {}

  bool connect() {
    const int port = server.waitForPort();
    if (port == 0) return false;
    client = reconfigpb::Reconfig::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    return true;
  }

  bool reconfigure(std::string* configId = nullptr) const {
    grpc::ClientContext context;
    reconfigpb::ReconfigureDeviceRequest request;
    request.set_device_id(bench::kRealisticDeviceId);
    reconfigpb::ReconfigureDeviceResponse response;
    const grpc::Status status = client->ReconfigureDevice(&context, request, &response);
    if (!status.ok()) std::fprintf(stderr, "%s: ReconfigureDevice: %s\n", build.name.c_str(), status.error_message().c_str());
    if (configId != nullptr) *configId = response.device_config_id();
    return status.ok();
  }

  bool noop() const {
    grpc::ClientContext context;
    reconfigpb::NoopResponse response;
    const grpc::Status status = client->Noop(&context, reconfigpb::NoopRequest(), &response);
    if (!status.ok()) std::fprintf(stderr, "%s: Noop: %s\n", build.name.c_str(), status.error_message().c_str());
    return status.ok();
  }

  ServerBuild build;
  bench::Server server;
  std::unique_ptr<reconfigpb::Reconfig::Stub> client;
  long idleKiB = 0;
  long peakKiB = 0;
};

struct Scenario {
  std::string name;
  bool reconfigure;
  int inFlight;
};

// One measurement window of one scenario on one variant.
struct Window {
  double cpuPerCall = 0;        // seconds of the server's CPU
  double switchesPerCall = 0;   // the server's
  double peerCallsPerCall = 0;  // calls the peers served
  double callsPerSecond = 0;
  bool ok = false;
};

Window run(Variant& variant, const Scenario& scenario, double seconds, const bench::PeerProcess& peers,
           bool samplePeak) {
  std::atomic<bool> stop{false}, failed{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> clients;
  const pid_t pid = variant.server.pid();
  bench::SwitchTally switches(pid);
  const auto before = bench::processCpuSeconds(pid);
  const long peersBefore = peers.servedCalls();
  const auto start = Clock::now();
  for (int c = 0; c < scenario.inFlight; ++c) {
    clients.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (!(scenario.reconfigure ? variant.reconfigure() : variant.noop())) {
          failed = true;
          return;
        }
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end && !failed.load()) {
    if (samplePeak) variant.peakKiB = std::max(variant.peakKiB, bench::statusKiB(pid, "VmRSS"));
    switches.look();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  for (auto& thread : clients) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const auto after = bench::processCpuSeconds(pid);
  switches.look();
  Window window;
  if (failed.load() || !before || !after || calls.load() == 0) return window;
  const auto n = static_cast<double>(calls.load());
  window.cpuPerCall = (*after - *before) / n;
  window.switchesPerCall = static_cast<double>(switches.switches()) / n;
  window.peerCallsPerCall = static_cast<double>(peers.servedCalls() - peersBefore) / n;
  window.callsPerSecond = n / elapsed;
  window.ok = true;
  return window;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--base SERVER_BINARY] [--variant NAME=ENV=VALUE[,ENV=VALUE...]]... [--seconds S] "
                 "[--rounds R]\n",
                 argv[0]);
    return 2;
  }
  // Before any thread starts: the peers' process is a fork of this one.
  bench::PeerProcess peers;
  if (peers.address().empty()) return 1;
  logging::standardLogger().setLevel(logging::Level::Error);
  testing::RedisServer redis;

  std::vector<std::unique_ptr<Variant>> variants;
  for (const auto& build : options.variants) {
    variants.push_back(std::make_unique<Variant>(build, peers.address(), redis.url()));
  }
  for (auto& variant : variants) {
    if (!variant->connect()) return 1;
  }
  // The first call stores the configuration; from then on the device names it
  // and every call finds it unchanged.
  std::string configId;
  if (!variants.front()->reconfigure(&configId) || configId.empty() || !peers.setDeviceConfig(configId)) return 1;
  for (auto& variant : variants) {
    if (!variant->noop() || !variant->reconfigure()) return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (auto& variant : variants) variant->idleKiB = bench::statusKiB(variant->server.pid(), "VmRSS");

  const std::vector<Scenario> scenarios = {
      {"ReconfigureDevice, 1 in flight", true, 1},
      {"ReconfigureDevice, 32 in flight", true, 32},
      {"Noop, 1 in flight", false, 1},
      {"Noop, 32 in flight", false, 32},
  };
  // [scenario][variant] → the rounds' windows.
  std::vector<std::vector<std::vector<Window>>> windows(
      scenarios.size(), std::vector<std::vector<Window>>(variants.size()));
  for (int round = 0; round < options.rounds; ++round) {
    for (std::size_t s = 0; s < scenarios.size(); ++s) {
      for (std::size_t turn = 0; turn < variants.size(); ++turn) {
        const std::size_t v = round % 2 == 0 ? turn : variants.size() - 1 - turn;
        run(*variants[v], scenarios[s], 0.3, peers, false);  // warm up at this concurrency
        const Window window = run(*variants[v], scenarios[s], options.seconds, peers, scenarios[s].reconfigure &&
                                                                                        scenarios[s].inFlight > 1);
        if (!window.ok) {
          std::fprintf(stderr, "%s: %s failed\n%s\n", variants[v]->build.name.c_str(), scenarios[s].name.c_str(),
                       variants[v]->server.log().c_str());
          return 1;
        }
        windows[s][v].push_back(window);
      }
    }
  }

  std::printf("%d rounds of %.1f s per scenario and variant; medians of the rounds; ratio: median of the rounds' "
              "ratios to %s\n",
              options.rounds, options.seconds, variants.front()->build.name.c_str());
  auto ratio = [&](std::size_t s, std::size_t v, double Window::*field) {
    std::vector<double> ratios;
    for (int r = 0; r < options.rounds; ++r) ratios.push_back(windows[s][v][r].*field / windows[s][0][r].*field);
    return median(ratios);
  };
  auto figure = [&](std::size_t s, std::size_t v, double Window::*field) {
    std::vector<double> values;
    for (const auto& window : windows[s][v]) values.push_back(window.*field);
    return median(values);
  };
  for (std::size_t s = 0; s < scenarios.size(); ++s) {
    std::printf("\n%s\n", scenarios[s].name.c_str());
    std::printf("  %-12s %14s %8s %14s %8s %14s %12s %8s\n", "variant", "server us/call", "ratio", "switches/call",
                "ratio", "switches/peer", "calls/s", "ratio");
    for (std::size_t v = 0; v < variants.size(); ++v) {
      const double peerCalls = figure(s, v, &Window::peerCallsPerCall);
      const double switches = figure(s, v, &Window::switchesPerCall);
      std::printf("  %-12s %14.1f %8.2f %14.1f %8.2f %14.2f %12.0f %8.2f\n", variants[v]->build.name.c_str(),
                  figure(s, v, &Window::cpuPerCall) * 1e6, ratio(s, v, &Window::cpuPerCall), switches,
                  ratio(s, v, &Window::switchesPerCall), peerCalls > 0.5 ? switches / peerCalls : 0.0,
                  figure(s, v, &Window::callsPerSecond), ratio(s, v, &Window::callsPerSecond));
    }
  }
  std::printf("\npeer calls per ReconfigureDevice: %.1f\n", figure(0, 0, &Window::peerCallsPerCall));
  std::printf("\n  %-12s %14s %26s %14s\n", "variant", "idle RSS MiB", "peak RSS MiB, 32 in flight", "VmHWM MiB");
  for (const auto& variant : variants) {
    std::printf("  %-12s %14.1f %26.1f %14.1f\n", variant->build.name.c_str(), static_cast<double>(variant->idleKiB) / 1024,
                static_cast<double>(variant->peakKiB) / 1024,
                static_cast<double>(bench::statusKiB(variant->server.pid(), "VmHWM")) / 1024);
  }
  return 0;
}
