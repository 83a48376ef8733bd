/*
 * Registers the server's metric families once, at construction, and turns each event a component
 * reports into a change of one or more of their series. Events without labels go straight to a
 * counter or gauge bound in the constructor; labelled ones look up their series with Family::Add,
 * which makes it on first use. Timed calls go through series(), which finds the MethodSeries of a
 * peer and method, whose count() updates a status counter and a histogram. exposition() collects
 * the registry, appends the process's own families and writes both as text.
 */
#include "metrics/server_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <sstream>

#include "errors/error.h"
#include "metrics/process_collector.h"

namespace corvane::metrics {
namespace {

// The floating-point duration keeps the fraction that an integer one would cut off: 1500000 ns
// gives 0.0015, in the same unit as durationBuckets().
double seconds(std::chrono::nanoseconds took) { return std::chrono::duration<double>(took).count(); }

// T is deduced from the builder passed in, so one helper serves counters, gauges and histograms.
// The registry owns the family; the reference returned is good for as long as the registry lives.
template <typename T>
prometheus::Family<T>& family(prometheus::detail::Builder<T> builder, prometheus::Registry& registry,
                              const std::string& name, const std::string& help) {
  return builder.Name(name).Help(help).Register(registry);
}

// The label values known in advance, each series made at 0 at the start.
// The guard names are those the front counts under (its guardName).
const std::vector<prometheus::Labels>& knownReconfigureOutcomes() {
  // A call that did not fail has an empty step, not a missing one. These sets must equal those
  // built in reconfigured() and reconfigureFailed(), label for label, or an event would start a
  // second series beside the one waiting at 0.
  static const std::vector<prometheus::Labels> labels = {
      {{"outcome", "reconfigured"}, {"step", ""}},       {{"outcome", "unchanged"}, {"step", ""}},
      {{"outcome", "failed"}, {"step", "device_lookup"}}, {{"outcome", "failed"}, {"step", "current_config"}},
      {{"outcome", "failed"}, {"step", "generate"}},      {{"outcome", "failed"}, {"step", "store"}},
  };
  return labels;
}
// The values here must be spelled as the counting methods spell them. Some are literals further
// down (announced, fileKept, alertMailSent); lambdaRan and alertsOut use the text their caller
// gives.
constexpr std::string_view kAnnouncementResults[] = {"published", "no_subscriber", "failed"};
constexpr std::string_view kLambdaOutcomes[] = {"revised", "unchanged", "failed"};
constexpr std::string_view kFileResults[] = {"uploaded", "found"};
constexpr std::string_view kAlertMailResults[] = {"sent", "failed"};
constexpr std::string_view kAlertResults[] = {"mailed", "digested", "failed"};

// N is deduced from the array, so a value added to a list above needs no change here. Add without
// Increment is enough to make a series show 0.
template <std::size_t N>
void startAtZero(prometheus::Family<prometheus::Counter>& family, const std::string& label,
                 const std::string_view (&values)[N]) {
  for (const std::string_view value : values) family.Add({{label, std::string(value)}});
}

}  // namespace

// One method's duration histogram and its call counters by status code, each
// counter made when its code first occurs.
struct ServerMetrics::MethodSeries {
  MethodSeries(prometheus::Family<prometheus::Counter>& calls, prometheus::Histogram& seconds, prometheus::Labels labels)
      : calls_(calls), seconds_(seconds), labels_(std::move(labels)) {}

  // Two separate updates without a common lock: a scrape that falls between them may show the call
  // in the counter and not yet in the histogram.
  void count(grpc::StatusCode code, std::chrono::nanoseconds took) {
    counter(code).Increment();
    seconds_.Observe(seconds(took));
  }

  // Every status code's counter, at 0 until counted.
  void startAtZero() {
    // Goes through codes 0 to 16, the slots of byCode_. The histogram needs no such step, as it
    // shows zero counts from the moment series() makes it.
    for (std::size_t code = 0; code < byCode_.size(); ++code) counter(static_cast<grpc::StatusCode>(code));
  }

 private:
  prometheus::Counter& counter(grpc::StatusCode code) {
    const auto index = static_cast<std::size_t>(code);
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees a finished counter. A code without a slot, such as 42, or -1 which the cast turns into
    // a huge index, skips the table and asks the family each time.
    prometheus::Counter* counter = index < byCode_.size() ? byCode_[index].load(std::memory_order_acquire) : nullptr;
    if (counter == nullptr) {
      prometheus::Labels labels = labels_;
      labels.emplace("code", statusCodeName(code));
      // Family::Add gives the same counter to every caller with these labels.
      counter = &calls_.Add(labels);
      // Two threads may find the slot empty together. Both then store the same pointer, so the
      // second store changes nothing and no lock is needed.
      if (index < byCode_.size()) byCode_[index].store(counter, std::memory_order_release);
    }
    return *counter;
  }

  prometheus::Family<prometheus::Counter>& calls_;
  prometheus::Histogram& seconds_;
  const prometheus::Labels labels_;
  // The braces make every slot null, which counter() reads as a code not looked up yet.
  std::array<std::atomic<prometheus::Counter*>, 17> byCode_{};  // OK (0) to UNAUTHENTICATED (16)
};

const std::vector<double>& durationBuckets() {
  // Histogram bounds must be in rising order. A call of 30 ms falls under the 0.05 bound; one of
  // 12 s is above the last bound and is counted in the +Inf bucket, which Prometheus adds itself.
  static const std::vector<double> buckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                              0.25,  0.5,    1,     2.5,  5,     10};
  return buckets;
}

// Each metric type is exposed in the order its families are registered here
// (the order of the members): a new family goes after those of its type.
ServerMetrics::ServerMetrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      grpcCalls_(family(prometheus::BuildCounter(), *registry_, "corvane_grpc_server_handled_total",
                        "gRPC calls answered, by method and status code.")),
      grpcSeconds_(family(prometheus::BuildHistogram(), *registry_, "corvane_grpc_server_handling_seconds",
                          "Time from a gRPC call's arrival to its answer, by method.")),
      reconfigureOutcomes_(family(prometheus::BuildCounter(), *registry_, "corvane_reconfigure_outcomes_total",
                                  "ReconfigureDevice calls by outcome (reconfigured, unchanged, failed) and, "
                                  "for failures, the step that failed.")),
      peerCalls_(family(prometheus::BuildCounter(), *registry_, "corvane_peer_calls_total",
                        "Calls to the peers (store, lambda, redis), by method and status code.")),
      peerSeconds_(family(prometheus::BuildHistogram(), *registry_, "corvane_peer_call_seconds",
                          "Duration of calls to the peers, by peer and method.")),
      announcements_(family(prometheus::BuildCounter(), *registry_, "corvane_announcements_total",
                            "Configuration announcements to agents: published (received by at least one "
                            "subscriber), no_subscriber (published, received by none), failed.")),
      lambdaRuns_(family(prometheus::BuildCounter(), *registry_, "corvane_reconfig_lambda_runs_total",
                         "Reconfiguration lambda runs by outcome: revised, unchanged, failed.")),
      files_(family(prometheus::BuildCounter(), *registry_, "corvane_files_total",
                    "Files configurations refer to: uploaded to the Store, or found there again.")),
      clientConnections_(family(prometheus::BuildGauge(), *registry_, "corvane_front_client_connections",
                                "Client connections open now.")
                             .Add({})),
      streams_(family(prometheus::BuildCounter(), *registry_, "corvane_front_streams_total",
                      "HTTP/2 streams clients opened.")
                   .Add({})),
      resets_(family(prometheus::BuildCounter(), *registry_, "corvane_front_resets_received_total",
                     "RST_STREAM frames clients sent.")
                  .Add({})),
      guardClosures_(family(prometheus::BuildCounter(), *registry_, "corvane_front_guard_closures_total",
                            "Client connections ended by an abuse guard, by guard.")),
      guardRefusals_(family(prometheus::BuildCounter(), *registry_, "corvane_front_guard_refusals_total",
                            "Client streams refused by an abuse guard with their connection kept, by guard.")),
      h2cUpgrades_(family(prometheus::BuildCounter(), *registry_, "corvane_front_h2c_upgrades_total",
                          "HTTP/1.1 connections upgraded to HTTP/2 (h2c).")
                       .Add({})),
      redisInUse_(family(prometheus::BuildGauge(), *registry_, "corvane_redis_pool_connections_in_use",
                         "Redis connections taken from the pool now.")
                      .Add({})),
      redisWaits_(family(prometheus::BuildCounter(), *registry_, "corvane_redis_pool_waits_total",
                         "Times a caller waited for a free Redis connection.")
                      .Add({})),
      redisWaitTimeouts_(family(prometheus::BuildCounter(), *registry_, "corvane_redis_pool_wait_timeouts_total",
                                "Waits for a free Redis connection that ran out of time.")
                             .Add({})),
      redisMasterSwitches_(family(prometheus::BuildCounter(), *registry_, "corvane_redis_master_switches_total",
                                  "Times the Redis master named by the sentinels moved, by how the client "
                                  "learned it: event (+switch-master), query (a sentinel's answer).")),
      alertMails_(family(prometheus::BuildCounter(), *registry_, "corvane_alert_mails_total",
                         "Alert e-mails by result: sent, failed.")),
      alerts_(family(prometheus::BuildCounter(), *registry_, "corvane_alerts_total",
                     "Alerts (panic, fatal and error log entries) by how they went out: mailed alone, "
                     "digested (in a digest mail that was sent), failed (their mail failed).")),
      process_(std::make_unique<ProcessCollector>()) {
  // The served methods and the guards are not known yet at this point, so their zero series come
  // later. Peer methods have no such announcement: their series appear with the first call.
  for (const auto& labels : knownReconfigureOutcomes()) reconfigureOutcomes_.Add(labels);
  startAtZero(announcements_, "result", kAnnouncementResults);
  startAtZero(lambdaRuns_, "outcome", kLambdaOutcomes);
  startAtZero(files_, "result", kFileResults);
  startAtZero(alertMails_, "result", kAlertMailResults);
  startAtZero(alerts_, "result", kAlertResults);
  for (const char* learnedFrom : {"event", "query"}) redisMasterSwitches_.Add({{"learned_from", learnedFrom}});
}

// Defined here because the header only forward-declares MethodSeries and Collectable, and the
// unique_ptr members need the complete types to delete them.
ServerMetrics::~ServerMetrics() = default;

std::string ServerMetrics::exposition() const {
  std::ostringstream out;
  // Collect returns a snapshot by value, so the process's families can be appended to it without
  // touching the registry.
  auto families = registry_->Collect();
  for (auto& family : process_->Collect()) families.push_back(std::move(family));
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

// Finds the series of a peer and method under seriesMutex_, building them at first sight. The
// reference outlives the lock: nothing is erased from series_, and an insertion moves no existing
// entry. The key does not name the families, so the same peer must always come with the same two:
// the gRPC ones with an empty peer, the peer ones otherwise.
ServerMetrics::MethodSeries& ServerMetrics::series(prometheus::Family<prometheus::Counter>& calls,
                                                   prometheus::Family<prometheus::Histogram>& seconds,
                                                   std::string_view peer, std::string_view method) {
  std::lock_guard lock(seriesMutex_);
  const auto key = std::make_pair(std::string(peer), std::string(method));
  auto found = series_.find(key);
  if (found == series_.end()) {
    prometheus::Labels labels{{"method", key.second}};
    // A served call carries no peer label at all, just its method; a peer's call carries both.
    if (!peer.empty()) labels.emplace("peer", key.first);
    auto& histogram = seconds.Add(labels, durationBuckets());
    // The histogram is made first because MethodSeries keeps a reference to it. The status
    // counters are left to MethodSeries, which makes them from the same labels plus a code.
    found = series_.emplace(key, std::make_unique<MethodSeries>(calls, histogram, labels)).first;
  }
  return *found->second;
}

void ServerMetrics::grpcServed(std::string_view method, grpc::StatusCode code, std::chrono::nanoseconds took) {
  // series() has released its lock before count() runs, so threads wait for each other during the
  // lookup and not during the counting.
  series(grpcCalls_, grpcSeconds_, "", method).count(code, took);
}

void ServerMetrics::expectServedMethods(const std::vector<std::string>& methods) {
  for (const auto& method : methods) series(grpcCalls_, grpcSeconds_, "", method).startAtZero();
}

void ServerMetrics::peerCalled(std::string_view peer, std::string_view method, grpc::StatusCode code,
                               std::chrono::nanoseconds took) {
  series(peerCalls_, peerSeconds_, peer, method).count(code, took);
}

// reconfig::ReconfigStats

void ServerMetrics::reconfigured(bool changed) {
  reconfigureOutcomes_.Add({{"outcome", changed ? "reconfigured" : "unchanged"}, {"step", ""}}).Increment();
}

void ServerMetrics::reconfigureFailed(std::string_view step) {
  // The step becomes a label as it stands. One that is missing from knownReconfigureOutcomes()
  // still counts, but its series starts with this increment instead of at 0.
  reconfigureOutcomes_.Add({{"outcome", "failed"}, {"step", std::string(step)}}).Increment();
}

void ServerMetrics::announced(long long receivers) {
  // One announcement is one increment, however many received it: 0 receivers count as
  // no_subscriber, while 1 and 5 both add 1 to published.
  announcements_.Add({{"result", receivers == 0 ? "no_subscriber" : "published"}}).Increment();
}

void ServerMetrics::announcementFailed() { announcements_.Add({{"result", "failed"}}).Increment(); }

void ServerMetrics::lambdaRan(std::string_view outcome) {
  lambdaRuns_.Add({{"outcome", std::string(outcome)}}).Increment();
}

// storeclient::KeptFileStats

void ServerMetrics::fileKept(bool uploaded) {
  files_.Add({{"result", uploaded ? "uploaded" : "found"}}).Increment();
}

// The front door.

void ServerMetrics::clientConnectionOpened() { clientConnections_.Increment(); }
// Must be called exactly once for each clientConnectionOpened(), or the gauge drifts and stays
// wrong until a restart.
void ServerMetrics::clientConnectionClosed() { clientConnections_.Decrement(); }
void ServerMetrics::streamOpened() { streams_.Increment(); }
void ServerMetrics::resetReceived() { resets_.Increment(); }
void ServerMetrics::closedByGuard(std::string_view guard) {
  guardClosures_.Add({{"guard", std::string(guard)}}).Increment();
}
void ServerMetrics::refusedByGuard(std::string_view guard) {
  guardRefusals_.Add({{"guard", std::string(guard)}}).Increment();
}
void ServerMetrics::guardsKnown(const std::vector<std::string_view>& closing,
                                const std::vector<std::string_view>& refusing) {
  // The same guard may be in both lists, since closures and refusals are separate families.
  for (std::string_view guard : closing) guardClosures_.Add({{"guard", std::string(guard)}});
  for (std::string_view guard : refusing) guardRefusals_.Add({{"guard", std::string(guard)}});
}
void ServerMetrics::h2cUpgraded() { h2cUpgrades_.Increment(); }

// redis::ClientStats

void ServerMetrics::connectionTaken() { redisInUse_.Increment(); }
// Pairs with connectionTaken() in the same way as the client connections' gauge: a return that
// goes unreported leaves the pool looking busier than it is.
void ServerMetrics::connectionReturned() { redisInUse_.Decrement(); }
void ServerMetrics::waitedForConnection() { redisWaits_.Increment(); }
void ServerMetrics::connectionWaitTimedOut() { redisWaitTimeouts_.Increment(); }

void ServerMetrics::masterSwitched(std::string_view learnedFrom) {
  redisMasterSwitches_.Add({{"learned_from", std::string(learnedFrom)}}).Increment();
}

// email::AlertMailStats

void ServerMetrics::alertMailSent(bool ok) { alertMails_.Add({{"result", ok ? "sent" : "failed"}}).Increment(); }

void ServerMetrics::alertsOut(std::string_view result, std::uint64_t count) {
  // Adds the whole count at once: a digest of 12 alerts adds 12 here, while its mail adds 1
  // through alertMailSent(). Prometheus counters hold doubles, hence the cast.
  alerts_.Add({{"result", std::string(result)}}).Increment(static_cast<double>(count));
}

}  // namespace corvane::metrics
