// How many PUBLISHes reach the old master after a Sentinel failover, with the
// client following the sentinels' +switch-master events and without (as a
// client that learns of a failover only from broken connections and
// READONLY answers).
//
// A master, its replica and two sentinels on loopback. For each failover, a
// publisher sends one PUBLISH every 5 ms through the client, from 0.5 s
// before SENTINEL FAILOVER until 2 s after the old master became a replica.
// The bench follows the first sentinel's +switch-master itself; every
// PUBLISH begun after it saw the event and run by the old master (MONITOR,
// commands from its new master's replication link left out) is counted: it
// is an announcement lost for agents that follow the new master.
//
//   sentinel_failover_bench [failovers per mode, default 20]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "redis/client.h"
#include "testing/redis_server.h"

namespace {

using namespace std::chrono_literals;
using corvane::CallContext;
using corvane::testing::eventually;
using corvane::testing::infoField;
using corvane::testing::RedisSentinel;
using corvane::testing::RedisServer;
using corvane::testing::RedisServerOptions;
using corvane::testing::RedisConnection;

std::string role(const RedisServer& server) {
  try {
    return server.connect().command({"ROLE"}).elements.at(0).text;
  } catch (const std::exception&) {
    return "";
  }
}

struct Outcome {
  int published = 0;
  int failed = 0;
  int afterEvent = 0;         // begun after the bench saw +switch-master
  int afterEventOnOld = 0;    // of those, run by the old master
};

// Sets `seen` once the sentinel publishes +switch-master.
class SwitchWatch {
 public:
  explicit SwitchWatch(const RedisSentinel& sentinel) : connection_(sentinel.connect()) {
    connection_.send({"SUBSCRIBE", "+switch-master"});
    connection_.next(5s);  // the confirmation
    reader_ = std::thread([this] {
      try {
        while (!stop_ && !seen) {
          if (auto event = connection_.next(50ms)) seen = true;
        }
      } catch (const std::exception&) {
      }
    });
  }
  ~SwitchWatch() {
    stop_ = true;
    reader_.join();
  }
  std::atomic<bool> seen = false;

 private:
  RedisConnection connection_;
  std::atomic<bool> stop_ = false;
  std::thread reader_;
};

// Counts the PUBLISHes of messages beginning "a" that a server runs for
// clients other than the replication link from `linkPort`, until the server
// closes the connection.
class PublishCount {
 public:
  PublishCount(const RedisServer& server, std::uint16_t linkPort)
      : connection_(server.connect()), link_("127.0.0.1:" + std::to_string(linkPort) + "]") {
    connection_.command({"MONITOR"});
    reader_ = std::thread([this] {
      try {
        while (!stop_) {
          auto line = connection_.next(50ms);
          if (!line) continue;
          const std::string& text = line->text;
          if (text.find("\"PUBLISH\"") != std::string::npos && text.find("\" \"a") != std::string::npos &&
              text.find(link_) == std::string::npos) {
            ++count;
          }
        }
      } catch (const std::exception&) {
        // The sentinel turned the server into a replica, which closes its clients' connections.
      }
    });
  }
  ~PublishCount() {
    stop_ = true;
    reader_.join();
  }
  std::atomic<int> count = 0;

 private:
  RedisConnection connection_;
  std::string link_;
  std::atomic<bool> stop_ = false;
  std::thread reader_;
};

// One failover from `from` to `to` under a steady stream of announcements.
Outcome failOver(corvane::redis::RedisClient& client, RedisSentinel& sentinel, RedisServer& from, RedisServer& to,
                 int round) {
  const std::string channel = "d:tunnelOutbox:bench-" + std::to_string(round);
  Outcome outcome;
  int afterEventOnOld = 0;
  {
    SwitchWatch switched(sentinel);
    PublishCount onOld(from, to.port());
    std::atomic<bool> stop = false;
    std::thread publisher([&] {
      for (int n = 0; !stop; ++n) {
        const bool after = switched.seen;
        const auto sent = client.publish(CallContext::background(), channel, (after ? "a" : "b") + std::to_string(n));
        ++(sent.ok() ? outcome.published : outcome.failed);
        if (after) ++outcome.afterEvent;
        std::this_thread::sleep_for(5ms);
      }
    });
    std::this_thread::sleep_for(500ms);
    eventually([&] { return sentinel.connect().command({"SENTINEL", "FAILOVER", "mymaster"}).text == "OK"; }, 60s);
    eventually([&] { return role(to) == "master" && role(from) == "slave"; }, 90s);
    std::this_thread::sleep_for(2s);
    stop = true;
    publisher.join();
    afterEventOnOld = onOld.count;
  }
  outcome.afterEventOnOld = afterEventOnOld;
  // Ready for the next round: the old master replicates from the new one.
  eventually(
      [&] { return infoField(from.connect().command({"INFO", "replication"}).text, "master_link_status") == "up"; },
      60s);
  return outcome;
}

void runMode(bool follow, int failovers) {
  RedisServer a;
  RedisServer b(RedisServerOptions{.extraArgs = {"--replicaof", "127.0.0.1", std::to_string(a.port())}});
  eventually([&] { return infoField(b.connect().command({"INFO", "replication"}).text, "master_link_status") == "up"; },
             60s);
  RedisSentinel first("mymaster", a.port());
  RedisSentinel second("mymaster", a.port());
  eventually([&] { return first.connect().command({"SENTINEL", "SENTINELS", "mymaster"}).elements.size() == 1; },
             60s);
  auto client = corvane::redis::NewRedisClient(CallContext::background(), first.url(),
                                               {.followSentinelEvents = follow});
  if (!client.ok()) {
    std::fprintf(stderr, "no client: %s\n", client.error().message().c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(1s);  // the client subscribes to both sentinels
  std::vector<int> lost;
  for (int round = 0; round < failovers; ++round) {
    RedisServer& from = round % 2 == 0 ? a : b;
    RedisServer& to = round % 2 == 0 ? b : a;
    const Outcome outcome = failOver(*client.value(), first, from, to, round);
    lost.push_back(outcome.afterEventOnOld);
    std::printf("%s failover %2d: published %d, failed %d, begun after the event %d, of those run by the old master %d\n",
                follow ? "events followed    " : "events not followed", round + 1, outcome.published,
                outcome.failed, outcome.afterEvent, outcome.afterEventOnOld);
    std::fflush(stdout);
  }
  int total = 0;
  int worst = 0;
  int withLoss = 0;
  for (int n : lost) {
    total += n;
    worst = std::max(worst, n);
    withLoss += n > 0 ? 1 : 0;
  }
  std::printf("%s: %d failovers, %d with PUBLISHes on the old master after the event, %d in all, at most %d in one\n",
              follow ? "events followed" : "events not followed", failovers, withLoss, total, worst);
}

}  // namespace

int main(int argc, char** argv) {
  const int failovers = argc > 1 ? std::atoi(argv[1]) : 20;
  runMode(false, failovers);
  runMode(true, failovers);
  return 0;
}
