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

#include "email/alert_mail_stats.h"
#include "http2_front/front_stats.h"
#include "reconfig/reconfig_stats.h"
#include "redis/client_stats.h"
#include "store_client/kept_file_stats.h"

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
// Each component declares what it counts as an interface of its own, without
// Prometheus in it (http2_front::FrontStats, redis::ClientStats,
// email::AlertMailStats, storeclient::KeptFileStats,
// reconfig::ReconfigStats); this class registers their series and implements
// them, and the application hands it to each
// component as that interface. A component's pointer may be null: then
// nothing is counted (the metrics listener is off). A new counter is a
// method of its component's interface, and its series and implementation
// here.
class ServerMetrics : public http2_front::FrontStats,
                      public redis::ClientStats,
                      public email::AlertMailStats,
                      public storeclient::KeptFileStats,
                      public reconfig::ReconfigStats {
 public:
  ServerMetrics();
  ~ServerMetrics() override;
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

  // A call to a peer ("store", "lambda", "redis") by method, with its status.
  void peerCalled(std::string_view peer, std::string_view method, grpc::StatusCode code,
                  std::chrono::nanoseconds took);

  // reconfig::ReconfigStats: how ReconfigureDevice calls ended, their
  // announcements and their lambdas' runs.
  void reconfigured(bool changed) override;
  void reconfigureFailed(std::string_view step) override;
  void announced(long long receivers) override;
  void announcementFailed() override;
  void lambdaRan(std::string_view outcome) override;

  // storeclient::KeptFileStats: files uploaded, or found again in the Store.
  void fileKept(bool uploaded) override;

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

  // redis::ClientStats: the Redis connection pool and master switches.
  void connectionTaken() override;
  void connectionReturned() override;
  void waitedForConnection() override;
  void connectionWaitTimedOut() override;
  void masterSwitched(std::string_view learnedFrom) override;

  // email::AlertMailStats: alert e-mails and the alerts they carried.
  void alertMailSent(bool ok) override;
  void alertsOut(std::string_view result, std::uint64_t count) override;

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
