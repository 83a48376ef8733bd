#pragma once

#include <grpcpp/support/status.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http2_front/front_stats.h"

namespace prometheus {
class Registry;
template <typename T>
class Family;
class Counter;
class Gauge;
class Histogram;
class Collectable;
}  // namespace prometheus

namespace corvane::metrics {

// What the server counts, for Prometheus. Every series whose label values
// are known in advance (outcomes, steps, results) exists from the start at
// 0, so that rate() and alert rules see its first increment; the served
// methods' and the front guards' series once the application or the front
// names them (expectServedMethods, guardsKnown).
// Every method is safe to call from
// any thread at any time and costs a few atomic operations and, for a label
// set not seen before, one map insertion. Label values come from small fixed
// sets (method names, status code names, step names), never from a request,
// so the number of series is bounded.
//
// Components take a `ServerMetrics*` that may be null: then nothing is
// counted (the metrics listener is off).
class ServerMetrics : public http2_front::FrontStats {
 public:
  ServerMetrics();
  ~ServerMetrics();
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  // The text exposition format of every metric, the process's own included.
  std::string exposition() const;

  // A gRPC call this server answered: its full method name
  // ("/corvane.reconfig.v1.Reconfig/ReconfigureDevice"), its status, and how
  // long it took.
  void grpcServed(std::string_view method, grpc::StatusCode code, std::chrono::nanoseconds took);
  // The full names of the methods this server answers: each gets its series
  // for every status code, at 0, at once.
  void expectServedMethods(const std::vector<std::string>& methods);

  // How a ReconfigureDevice call ended: "reconfigured", "unchanged", or
  // "failed" with the short name of the step that failed.
  void reconfigured(bool changed);
  void reconfigureFailed(std::string_view step);

  // A call to a peer ("store", "lambda", "redis") by method, with its status.
  void peerCalled(std::string_view peer, std::string_view method, grpc::StatusCode code,
                  std::chrono::nanoseconds took);

  // An announcement to a device's agent: published with the number of
  // subscribers that received it (-1 when the client cannot tell), or failed.
  void announced(long long receivers);
  void announcementFailed();

  // A reconfiguration lambda's run: "revised" (it answered a configuration),
  // "unchanged" (it answered nothing), or "failed".
  void lambdaRan(std::string_view outcome);

  // A file a configuration refers to: uploaded, or found again in the Store.
  void fileKept(bool uploaded);

  // The front door.
  void clientConnectionOpened() override;
  void clientConnectionClosed() override;
  void streamOpened() override;
  void resetReceived() override;
  // A client connection ended by one of the abuse guards, by its short name
  // ("rapid_reset", "header_list_size", "stream_cap", ...).
  void closedByGuard(std::string_view guard) override;
  // A client's stream refused by one of the abuse guards, its connection
  // kept ("header_list_size", "request_bytes", "stream_cap").
  void refusedByGuard(std::string_view guard) override;
  // The guards that may end a connection and those that may refuse a
  // stream, their series created at 0 so that the first of each is seen.
  void guardsKnown(const std::vector<std::string_view>& closing, const std::vector<std::string_view>& refusing) override;
  void h2cUpgraded() override;

  // The Redis connection pool.
  void redisConnectionTaken();
  void redisConnectionReturned();
  void redisPoolWaited();
  void redisPoolWaitTimedOut();
  // The master of a client through sentinels moved, learned from a
  // sentinel's "event" or, the events missed, from its answer to a "query".
  void redisMasterSwitched(std::string_view learnedFrom);

  // Alert e-mails: each mail (one alert, or a digest of several) sent or
  // failed; and `count` alerts by how they went out: "mailed" alone,
  // "digested" (in a digest that was sent), "failed" (their mail failed).
  void alertMailSent(bool ok);
  void alertsOut(std::string_view result, std::uint64_t count);

 private:
  // The series of one method's calls (served, or to one peer), found once:
  // counting a call then costs no label building. Few methods exist, so the
  // map stays small.
  struct MethodSeries;
  MethodSeries& series(prometheus::Family<prometheus::Counter>& calls, prometheus::Family<prometheus::Histogram>& seconds,
                       std::string_view peer, std::string_view method);

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& grpcCalls_;
  prometheus::Family<prometheus::Histogram>& grpcSeconds_;
  prometheus::Family<prometheus::Counter>& reconfigureOutcomes_;
  prometheus::Family<prometheus::Counter>& peerCalls_;
  prometheus::Family<prometheus::Histogram>& peerSeconds_;
  prometheus::Family<prometheus::Counter>& announcements_;
  prometheus::Family<prometheus::Counter>& lambdaRuns_;
  prometheus::Family<prometheus::Counter>& files_;
  prometheus::Gauge& clientConnections_;
  prometheus::Counter& streams_;
  prometheus::Counter& resets_;
  prometheus::Family<prometheus::Counter>& guardClosures_;
  prometheus::Family<prometheus::Counter>& guardRefusals_;
  prometheus::Counter& h2cUpgrades_;
  prometheus::Gauge& redisInUse_;
  prometheus::Counter& redisWaits_;
  prometheus::Counter& redisWaitTimeouts_;
  prometheus::Family<prometheus::Counter>& redisMasterSwitches_;
  prometheus::Family<prometheus::Counter>& alertMails_;
  prometheus::Family<prometheus::Counter>& alerts_;
  std::unique_ptr<prometheus::Collectable> process_;
  std::mutex seriesMutex_;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<MethodSeries>, std::less<>> series_;
};

// The buckets of every duration histogram, in seconds: 1 ms to 10 s.
const std::vector<double>& durationBuckets();

}  // namespace corvane::metrics
