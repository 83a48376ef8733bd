/*
 * Checks ServerMetrics by the text it exposes: a test counts something, takes exposition(), picks
 * the samples of one metric with metricSamples() and compares them as complete lines in any order.
 * The comparison covers the whole set, so a missing series, an extra one and a wrong value each
 * fail. The tests cover which series exist before anything is counted, which appear only with
 * their first count, and whether calls made through the components' interfaces reach the right
 * series.
 */
#include "metrics/server_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "testing/metric_samples.h"

namespace corvane::metrics {
namespace {

using ::testing::UnorderedElementsAreArray;

// A series that exists only from its first increment is invisible to rate()
// until its second: every series whose labels are known in advance is in the
// first scrape, at 0.
TEST(ServerMetrics, EverySeriesWithKnownLabelsIsScrapedAtZeroFromTheStart) {
  struct Case {
    std::string metric;
    std::vector<std::string> samples;
  };
  // `step` has a value only beside outcome="failed"; the other outcomes carry it empty, because
  // the label is part of every sample of that metric. Metrics without labels are expected as the
  // bare name and a value.
  const Case cases[] = {
      {"corvane_reconfigure_outcomes_total",
       {R"(corvane_reconfigure_outcomes_total{outcome="reconfigured",step=""} 0)",
        R"(corvane_reconfigure_outcomes_total{outcome="unchanged",step=""} 0)",
        R"(corvane_reconfigure_outcomes_total{outcome="failed",step="device_lookup"} 0)",
        R"(corvane_reconfigure_outcomes_total{outcome="failed",step="current_config"} 0)",
        R"(corvane_reconfigure_outcomes_total{outcome="failed",step="generate"} 0)",
        R"(corvane_reconfigure_outcomes_total{outcome="failed",step="store"} 0)"}},
      {"corvane_announcements_total",
       {R"(corvane_announcements_total{result="published"} 0)",
        R"(corvane_announcements_total{result="no_subscriber"} 0)",
        R"(corvane_announcements_total{result="failed"} 0)"}},
      {"corvane_reconfig_lambda_runs_total",
       {R"(corvane_reconfig_lambda_runs_total{outcome="revised"} 0)",
        R"(corvane_reconfig_lambda_runs_total{outcome="unchanged"} 0)",
        R"(corvane_reconfig_lambda_runs_total{outcome="failed"} 0)"}},
      {"corvane_files_total",
       {R"(corvane_files_total{result="uploaded"} 0)", R"(corvane_files_total{result="found"} 0)"}},
      {"corvane_alert_mails_total",
       {R"(corvane_alert_mails_total{result="sent"} 0)", R"(corvane_alert_mails_total{result="failed"} 0)"}},
      {"corvane_alerts_total",
       {R"(corvane_alerts_total{result="mailed"} 0)", R"(corvane_alerts_total{result="digested"} 0)",
        R"(corvane_alerts_total{result="failed"} 0)"}},
      {"corvane_front_client_connections", {"corvane_front_client_connections 0"}},
      {"corvane_front_streams_total", {"corvane_front_streams_total 0"}},
      {"corvane_front_resets_received_total", {"corvane_front_resets_received_total 0"}},
      {"corvane_front_h2c_upgrades_total", {"corvane_front_h2c_upgrades_total 0"}},
      {"corvane_redis_pool_connections_in_use", {"corvane_redis_pool_connections_in_use 0"}},
      {"corvane_redis_pool_waits_total", {"corvane_redis_pool_waits_total 0"}},
      {"corvane_redis_pool_wait_timeouts_total", {"corvane_redis_pool_wait_timeouts_total 0"}},
  };
  // Nothing is counted on this object, so every sample found below was created by the constructor.
  ServerMetrics metrics;
  const std::string scrape = metrics.exposition();
  for (const auto& c : cases) {
    // The match is on the full set: a label value added to ServerMetrics fails here until it is
    // listed in the table above.
    EXPECT_THAT(corvane::testing::metricSamples(scrape, c.metric), UnorderedElementsAreArray(c.samples)) << c.metric;
  }
}

TEST(ServerMetrics, GuardSeriesAppearOnlyOnceTheFrontNamesThemOrCounts) {
  ServerMetrics metrics;
  // The guard's name becomes the label as it is given, and the first call creates the series
  // already at 1.
  metrics.closedByGuard("rapid_reset");
  EXPECT_THAT(corvane::testing::metricSamples(metrics.exposition(), "corvane_front_guard_closures_total"),
              UnorderedElementsAreArray({R"(corvane_front_guard_closures_total{guard="rapid_reset"} 1)"}));
  // A closure must not create a refusal series: the two metrics are separate, and this one has had
  // no count and no guard named for it.
  EXPECT_THAT(corvane::testing::metricSamples(metrics.exposition(), "corvane_front_guard_refusals_total"),
              ::testing::IsEmpty());
}

TEST(ServerMetrics, AnExpectedMethodHasEveryStatusCodeAtZeroAndAnEmptyHistogram) {
  ServerMetrics metrics;
  // Announces the method before it is served, which creates a handled series for each of the 17
  // status codes. The single call after it then raises one of them and leaves 16 at 0.
  metrics.expectServedMethods({"/p.S/A"});
  metrics.grpcServed("/p.S/A", grpc::StatusCode::NOT_FOUND, std::chrono::milliseconds(1));
  std::vector<std::string> expected;
  for (const char* code : {"OK", "CANCELLED", "UNKNOWN", "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
                           "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
                           "ABORTED", "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS",
                           "UNAUTHENTICATED"}) {
    // Builds the line as the exposition prints it, with `code` before `method`. For NOT_FOUND it
    // ends in 1, the one call served above, and for the other codes in 0. The std::string around
    // `code` makes the comparison one of text and not of pointers.
    expected.push_back(std::string(R"(corvane_grpc_server_handled_total{code=")") + code +
                       R"(",method="/p.S/A"} )" + (std::string(code) == "NOT_FOUND" ? "1" : "0"));
  }
  const std::string scrape = metrics.exposition();
  EXPECT_THAT(corvane::testing::metricSamples(scrape, "corvane_grpc_server_handled_total"),
              UnorderedElementsAreArray(expected));
  // The histogram is kept per method without a code label, so the failed call counts here like any
  // other.
  EXPECT_THAT(corvane::testing::metricSamples(scrape, "corvane_grpc_server_handling_seconds_count"),
              UnorderedElementsAreArray({R"(corvane_grpc_server_handling_seconds_count{method="/p.S/A"} 1)"}));
}

TEST(ServerMetrics, AlertsAreCountedByHowTheyWentOut) {
  ServerMetrics metrics;
  metrics.alertsOut("mailed", 1);
  // The second argument is a number of alerts and not of mails, and calls with the same result add
  // up: 37 + 5 = 42 below.
  metrics.alertsOut("digested", 37);
  metrics.alertsOut("digested", 5);
  metrics.alertsOut("failed", 12);
  EXPECT_THAT(corvane::testing::metricSamples(metrics.exposition(), "corvane_alerts_total"),
              UnorderedElementsAreArray({R"(corvane_alerts_total{result="mailed"} 1)",
                                         R"(corvane_alerts_total{result="digested"} 42)",
                                         R"(corvane_alerts_total{result="failed"} 12)"}));
}

// What each component counts through its own interface reaches the series
// named for it: the components' tests count into fakes of these interfaces,
// so this is where their counts meet the exposition.
TEST(ServerMetrics, EachComponentsCountsReachTheirSeries) {
  struct Case {
    std::string name;
    // Takes a ServerMetrics, while the lambdas in the table take one component's interface. That
    // compiles only because ServerMetrics can be passed as each of those interfaces, so the counts
    // go in the way a component makes them.
    std::function<void(ServerMetrics&)> count;
    std::string metric;
    std::vector<std::string> samples;
  };
  // Samples whose labels are known in advance are listed even when the case does not touch them,
  // such as learned_from="query" at 0. This also shows that a count did not land on a neighbouring
  // label.
  const Case cases[] = {
      {"the Redis pool's connections in use",
       [](redis::ClientStats& redis) {
         // A gauge that goes both ways: three taken and one returned leave 2 in use.
         redis.connectionTaken();
         redis.connectionTaken();
         redis.connectionTaken();
         redis.connectionReturned();
       },
       "corvane_redis_pool_connections_in_use",
       {"corvane_redis_pool_connections_in_use 2"}},
      {"the Redis pool's waits",
       [](redis::ClientStats& redis) {
         // Waits are counted apart from waits that timed out; the next case raises the other
         // counter.
         redis.waitedForConnection();
         redis.waitedForConnection();
       },
       "corvane_redis_pool_waits_total",
       {"corvane_redis_pool_waits_total 2"}},
      {"the Redis pool's waits that ran out",
       [](redis::ClientStats& redis) { redis.connectionWaitTimedOut(); },
       "corvane_redis_pool_wait_timeouts_total",
       {"corvane_redis_pool_wait_timeouts_total 1"}},
      {"Redis master switches",
       [](redis::ClientStats& redis) { redis.masterSwitched("event"); },
       "corvane_redis_master_switches_total",
       {R"(corvane_redis_master_switches_total{learned_from="event"} 1)",
        R"(corvane_redis_master_switches_total{learned_from="query"} 0)"}},
      {"alert mails",
       [](email::AlertMailStats& mail) {
         // The flag picks the label: true counts as "sent", false as "failed". The uneven counts,
         // 2 and 1, would show the two swapped.
         mail.alertMailSent(true);
         mail.alertMailSent(true);
         mail.alertMailSent(false);
       },
       "corvane_alert_mails_total",
       {R"(corvane_alert_mails_total{result="sent"} 2)", R"(corvane_alert_mails_total{result="failed"} 1)"}},
      {"files kept",
       [](storeclient::KeptFileStats& files) {
         // True means the file was uploaded, false that it was found already there; again the
         // counts differ so that a swap is seen.
         files.fileKept(true);
         files.fileKept(false);
         files.fileKept(false);
       },
       "corvane_files_total",
       {R"(corvane_files_total{result="uploaded"} 1)", R"(corvane_files_total{result="found"} 2)"}},
      {"reconfiguration outcomes",
       [](reconfig::ReconfigStats& reconfig) {
         // True counts as "reconfigured" and false as "unchanged", both with an empty step. A
         // failure names its step, and only that step's series moves.
         reconfig.reconfigured(true);
         reconfig.reconfigured(false);
         reconfig.reconfigured(false);
         reconfig.reconfigureFailed("generate");
       },
       "corvane_reconfigure_outcomes_total",
       {R"(corvane_reconfigure_outcomes_total{outcome="reconfigured",step=""} 1)",
        R"(corvane_reconfigure_outcomes_total{outcome="unchanged",step=""} 2)",
        R"(corvane_reconfigure_outcomes_total{outcome="failed",step="device_lookup"} 0)",
        R"(corvane_reconfigure_outcomes_total{outcome="failed",step="current_config"} 0)",
        R"(corvane_reconfigure_outcomes_total{outcome="failed",step="generate"} 1)",
        R"(corvane_reconfigure_outcomes_total{outcome="failed",step="store"} 0)"}},
      {"announcements, a client that cannot tell its receivers counted as published",
       [](reconfig::ReconfigStats& reconfig) {
         // The argument is a number of receivers, but each call counts as one announcement: 3 adds
         // one to "published" and not three. A negative number means the receivers are unknown and
         // also counts as published, which makes 2; only 0 counts as "no_subscriber".
         reconfig.announced(3);
         reconfig.announced(-1);
         reconfig.announced(0);
         reconfig.announcementFailed();
       },
       "corvane_announcements_total",
       {R"(corvane_announcements_total{result="published"} 2)",
        R"(corvane_announcements_total{result="no_subscriber"} 1)",
        R"(corvane_announcements_total{result="failed"} 1)"}},
      {"lambda runs",
       [](reconfig::ReconfigStats& reconfig) {
         // The text passed is the outcome label itself, so it has to be one of the three known
         // values to land on a series that already exists.
         reconfig.lambdaRan("revised");
         reconfig.lambdaRan("failed");
       },
       "corvane_reconfig_lambda_runs_total",
       {R"(corvane_reconfig_lambda_runs_total{outcome="revised"} 1)",
        R"(corvane_reconfig_lambda_runs_total{outcome="unchanged"} 0)",
        R"(corvane_reconfig_lambda_runs_total{outcome="failed"} 1)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case: several cases count into the same metrics object's interfaces,
    // and leftovers from one would change the totals of the next.
    ServerMetrics metrics;
    c.count(metrics);
    EXPECT_THAT(corvane::testing::metricSamples(metrics.exposition(), c.metric), UnorderedElementsAreArray(c.samples));
  }
}

}  // namespace
}  // namespace corvane::metrics
