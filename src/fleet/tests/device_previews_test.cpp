// PreviewDevice against the fake Store and Lambda service on loopback: what it
// answers, that it writes nothing, how peer failures and the caller's deadline
// reach the answer, and the answer's bounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fleet/fleet_grpc_server.h"
#include "fleet/preview_answer.h"
#include "fleet/preview_limits.h"
#include "testing/preview_fleet.h"
#include "testing/log_capture.h"

namespace corvane::fleet {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using preview::testing::kBlinkMd5;
using preview::testing::kSubscriptionId;
namespace storepb = corvane::store::v1;
namespace lambdapb = corvane::lambda::v1;

// Tests PreviewDevice at two levels. The fixture's tests send real gRPC calls to a FleetGrpcServer
// whose peers are fakes, arrange the peers through store_ and lambda_, and then read the answer,
// the calls the Store saw and the captured log. The tests of bounds skip gRPC and hand
// previewAnswer previews built by madeUp, so that sizes can be chosen to the byte. An Answer
// carries the status together with the response, since a failed call is checked by its status
// alone.
struct Answer {
  grpc::Status status;
  fleetpb::PreviewDeviceResponse response;
};

// The PreviewFleet base is built before the members, so its peers are there when server_ asks for
// their channel. The members depend on each other in the order declared: server_ logs to capture_,
// front_ serves server_, and client_ talks to front_. Destruction runs the other way round, so the
// client goes first and the log capture last.
class PreviewDeviceTest : public ::testing::Test, protected preview::testing::PreviewFleet {
 protected:
  // Makes one blocking call with a context of its own, as a ClientContext cannot be used for a
  // second call. `within` counts from now and becomes the absolute deadline the call carries.
  Answer preview(const std::string& deviceId, std::chrono::system_clock::duration within = 30s) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + within);
    fleetpb::PreviewDeviceRequest request;
    request.set_device_id(deviceId);
    Answer answer;
    answer.status = client_->PreviewDevice(&context, request, &answer.response);
    return answer;
  }

  testing::LogCapture capture_;
  FleetGrpcServer server_{CallContext::background(), storepb::Store::NewStub(peers_.channel()),
                          lambdapb::Lambda::NewStub(peers_.channel()), capture_.logger()};
  fakes::LoopbackServer front_{{&server_}};
  std::unique_ptr<fleetpb::Fleet::Stub> client_ = fleetpb::Fleet::NewStub(front_.channel());
};

// Builds an expected change. A nullopt leaves its field unset, which is not the same as an empty
// text: an added value has no before fields at all. `cut` stays at its default, so an entry
// matches only if nothing in it was shortened.
fleetpb::PreviewChange change(fleetpb::PreviewChange::Kind kind, const std::string& path,
                              std::optional<std::string> beforeJson, std::optional<std::string> beforeText,
                              std::optional<std::string> afterJson, std::optional<std::string> afterText) {
  fleetpb::PreviewChange entry;
  entry.set_kind(kind);
  entry.set_path(path);
  if (beforeJson) entry.set_before_json(*beforeJson);
  if (beforeText) entry.set_before_text(*beforeText);
  if (afterJson) entry.set_after_json(*afterJson);
  if (afterText) entry.set_after_text(*afterText);
  return entry;
}

fleetpb::PreviewStoreWrite write(const std::string& method, const std::string& summary) {
  fleetpb::PreviewStoreWrite entry;
  entry.set_method(method);
  entry.set_summary(summary);
  return entry;
}

// Compares field by field and prints the fields that differ when the match fails. The report
// string has to be set before Compare runs, as Compare is what fills it.
MATCHER_P(EqualsProto, expected, "") {
  std::string differences;
  google::protobuf::util::MessageDifferencer differ;
  differ.ReportDifferencesToString(&differences);
  if (differ.Compare(arg, expected)) return true;
  *result_listener << differences;
  return false;
}

TEST_F(PreviewDeviceTest, AFirstConfigurationIsAnsweredWithItsChangesAndWritesAndNothingIsWritten) {
  const Answer answer = preview("d-1");
  ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
  const auto& response = answer.response;
  EXPECT_EQ(response.device_id(), "d-1");
  EXPECT_FALSE(response.has_current_config_id());
  EXPECT_TRUE(response.would_change());
  EXPECT_FALSE(response.reordered_only());
  std::vector<std::string> paths;
  for (const auto& entry : response.changes()) {
    paths.push_back(entry.path());
    EXPECT_FALSE(entry.cut()) << entry.path();
    if (entry.path() == "agentId") continue;  // an empty configuration has one too
    EXPECT_EQ(entry.kind(), fleetpb::PreviewChange::ADDED) << entry.path();
    EXPECT_FALSE(entry.has_before_json()) << entry.path();
  }
  // The order is checked too: previewAnswer keeps the preview's order and drops only from the end.
  // The checks by index below rely on it, 0 being agentId and 4 the blink file.
  EXPECT_THAT(paths, ElementsAre("agentId", "endpoints[ep-1]", "fileInfos[inspect.lua]", "fileInfos[redis.lua]",
                                 "fileInfos[blink.lambda.lua]", "lambdas[l-blink]", "luaModules[inspect]",
                                 "luaModules[redis]", "serviceInstances[si-1]",
                                 std::string("subscriptions[") + kSubscriptionId + "]"));
  // A file the Store does not keep yet: its id in the JSON, its name, MD5 and length in the text.
  const std::string pendingId = std::string("new:") + kBlinkMd5 + ":14";
  // The JSON can be compared as a string because nlohmann::json keeps an object's keys sorted
  // (filename, id, size) and previewAnswer dumps it without spaces. The 14 in the id, in the size
  // and in the text is the same file length.
  EXPECT_THAT(response.changes(4),
              EqualsProto(change(fleetpb::PreviewChange::ADDED, "fileInfos[blink.lambda.lua]", std::nullopt,
                                 std::nullopt,
                                 R"({"filename":"blink.lambda.lua","id":")" + pendingId + R"(","size":14})",
                                 std::string("blink.lambda.lua (new, MD5 ") + kBlinkMd5 + ", 14 bytes)")));
  // The values are JSON strings, quotes included, so the before side is two quote characters: an
  // empty string that is present, not a missing value.
  EXPECT_THAT(response.changes(0), EqualsProto(change(fleetpb::PreviewChange::CHANGED, "agentId", R"("")", R"("")",
                                                     R"("agent-1")", R"("agent-1")")));
  EXPECT_EQ(response.store_writes_size(), 3);
  EXPECT_THAT(response.store_writes(0),
              EqualsProto(write("StreamUploadedFile", std::string("would upload file \"blink.lambda.lua\" (MD5 ") +
                                                          kBlinkMd5 + ", 14 bytes)")));
  EXPECT_THAT(response.store_writes(1), EqualsProto(write("CreateEndpoint", R"(would create endpoint "ep-1" ("web"))")));
  EXPECT_THAT(response.store_writes(2),
              EqualsProto(write("UpdateServiceInstance",
                                R"(would set dashboard URL of service instance "si-1" to "http://d-1/")")));
  EXPECT_EQ(response.changes_left_out(), 0u);
  EXPECT_EQ(response.store_writes_left_out(), 0u);

  // The reconfiguration lambda ran; the Store changed in nothing.
  EXPECT_EQ(lambda_.runs().size(), 1u);
  // Checked from both sides: first the calls the Store received, then the state it holds.
  EXPECT_THAT(writesTheStoreSaw(), IsEmpty());
  EXPECT_THAT(store_.uploads(), IsEmpty());
  EXPECT_EQ(store_.deviceConfigCount(), 0u);
  EXPECT_EQ(store_.endpoint("ep-1"), std::nullopt);
  // The answer lists this URL as a write, yet the instance in the Store still has none.
  EXPECT_FALSE(store_.serviceInstance("si-1")->has_dashboard_url());
  // The engine's own lines, as a reconfiguration logs them.
  EXPECT_THAT(capture_.lines(),
              ElementsAre("level=trace msg=\"PreviewDevice()\" component=FleetGrpcServer device=d-1\n",
                          "level=trace msg=\"generateConfig()\" component=FleetGrpcServer device=d-1\n",
                          "level=trace msg=\"runLambdas()\" component=FleetGrpcServer device=d-1\n",
                          "level=debug msg=\"Updated service instance to update dashboard url\" "
                          "component=FleetGrpcServer device=d-1\n"));
}

TEST_F(PreviewDeviceTest, ADeviceOnItsConfigurationIsAnsweredWithWhatChangedSince) {
  const std::string configId = reconfigureForReal(capture_.logger());
  // The real reconfiguration writes to the Store, so its writes are noted here; the comparison at
  // the end then shows only what the two previews would have added.
  const auto writesBefore = writesTheStoreSaw();

  const Answer same = preview("d-1");
  ASSERT_TRUE(same.status.ok()) << same.status.error_message();
  EXPECT_EQ(same.response.current_config_id(), configId);
  EXPECT_FALSE(same.response.would_change());
  EXPECT_THAT(same.response.changes(), IsEmpty());
  EXPECT_THAT(same.response.store_writes(), IsEmpty());

  // Changes the capture interval from 60000 to 15000 behind the device's configuration, so the
  // next preview has exactly one difference to find.
  store_.putSubscription(subscription(15000));
  const Answer changed = preview("d-1");
  ASSERT_TRUE(changed.status.ok()) << changed.status.error_message();
  EXPECT_TRUE(changed.response.would_change());
  ASSERT_EQ(changed.response.changes_size(), 1);
  // A record found on both sides is compared member by member, so the path goes down to
  // captureIntervalMs instead of naming the whole subscription. Numbers read the same as JSON and
  // as text, without quotes.
  EXPECT_THAT(changed.response.changes(0),
              EqualsProto(change(fleetpb::PreviewChange::CHANGED,
                                 std::string("subscriptions[") + kSubscriptionId + "].captureIntervalMs", "60000",
                                 "60000", "15000", "15000")));
  EXPECT_EQ(writesTheStoreSaw(), writesBefore);
}

// A preview fails where ReconfigureDevice would, with the peer's status and
// message, logs as it does, and writes nothing on the way.
TEST_F(PreviewDeviceTest, PeerFailuresPassThroughWithTheirStatus) {
  // `arrange` sets up the peer's failure just before the call; `errorLine` is one whole captured
  // log line, its newline included.
  struct Case {
    std::string name;
    std::string device;
    std::function<void()> arrange;
    grpc::StatusCode code;
    std::string message;
    std::string errorLine;
  };
  // The cases share one fixture and run in this order. The look-up of d-404 is the first
  // FindDevice, so the Store failure is set for the second one only (2, 2), and the lambda case
  // after it finds its device again. A case put in front would shift that number. The failing
  // lambda handler stays in place once set, so its case comes last.
  const Case cases[] = {
      {"unknown device", "d-404", [] {}, grpc::StatusCode::NOT_FOUND, "device d-404 not found",
       "level=error msg=\"Failed looking up device\" component=FleetGrpcServer device=d-404 error=\"NOT_FOUND: "
       "device d-404 not found\"\n"},
      {"Store unavailable", "d-1",
       [this] { store_.failCalls("FindDevice", grpc::Status(grpc::StatusCode::UNAVAILABLE, "store down"), 2, 2); },
       grpc::StatusCode::UNAVAILABLE, "store down",
       "level=error msg=\"Failed looking up device\" component=FleetGrpcServer device=d-1 error=\"UNAVAILABLE: "
       "store down\"\n"},
      {"lambda failed", "d-1",
       [this] {
         lambda_.setHandler("l-publish", [](const std::string&) {
           return fakes::LambdaAnswer{grpc::Status(grpc::StatusCode::INTERNAL, "lambda crashed"), std::nullopt};
         });
       },
       grpc::StatusCode::INTERNAL, "lambda crashed",
       "level=error msg=\"Failed generating new config for connected agent\" component=FleetGrpcServer device=d-1 "
       "error=\"INTERNAL: lambda crashed\"\n"},
  };
  for (const Case& c : cases) {
    c.arrange();
    // Drops the lines of the case before, so that an earlier error line cannot satisfy this one.
    capture_.clear();
    const Answer answer = preview(c.device);
    EXPECT_EQ(answer.status.error_code(), c.code) << c.name;
    EXPECT_EQ(answer.status.error_message(), c.message) << c.name;
    const auto lines = capture_.lines();
    // Searches for the error line among all of them, since the trace lines logged before it differ
    // with how far the preview got.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.errorLine), lines.end()) << c.name << ": " << ::testing::PrintToString(lines);
  }
  // Asked once after the loop, this covers every case, as the Store's record of calls is not reset
  // in between.
  EXPECT_THAT(writesTheStoreSaw(), IsEmpty());
}

TEST_F(PreviewDeviceTest, TheCallersDeadlineReachesEveryPeerCallAndEndsTheCall) {
  // Taken just before preview() computes its own deadline. gRPC sends a deadline on as the time
  // remaining, so each hop shifts it slightly; hence the 2 s of tolerance below.
  const auto deadline = std::chrono::system_clock::now() + 20s;
  ASSERT_TRUE(preview("d-1", 20s).status.ok());
  const auto calls = store_.calls();
  ASSERT_FALSE(calls.empty());
  for (const auto& call : calls) {
    ASSERT_TRUE(call.deadline.has_value()) << call.method;
    EXPECT_LT(std::chrono::abs(*call.deadline - deadline), 2s) << call.method;
  }

  // A lambda slower than the caller's deadline: the call ends at the deadline.
  lambda_.setHandler("l-publish", [](const std::string& eventJson) {
    std::this_thread::sleep_for(3s);
    return fakes::LambdaAnswer{grpc::Status::OK, nlohmann::json::parse(eventJson)["config"].dump()};
  });
  const auto start = std::chrono::steady_clock::now();
  const Answer late = preview("d-1", 1s);
  EXPECT_EQ(late.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << late.status.error_message();
  // The lambda sleeps 3 s and the deadline is 1 s. An answer within 2.5 s therefore cannot have
  // waited for the lambda, and the margin allows for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

// Through the call: a value past the bound is cut in the text and left out of
// the JSON, and the change says so.
TEST_F(PreviewDeviceTest, AValuePastTheBoundIsCutAndSaysSo) {
  // Past both bounds: more than the 4096 bytes of a JSON value and the 1024 of a text.
  const std::string huge(10000, 'x');
  // Captured by copy because lambda_ belongs to the fixture and keeps the handler after this
  // test's locals are gone. The handler gives back the configuration it was sent with only the
  // dashboard URL replaced.
  lambda_.setHandler("l-publish", [huge](const std::string& eventJson) {
    nlohmann::json config = nlohmann::json::parse(eventJson)["config"];
    config["serviceInstances"][0]["dashboardUrl"] = "http://d-1/" + huge;
    return fakes::LambdaAnswer{grpc::Status::OK, config.dump()};
  });
  const Answer answer = preview("d-1");
  ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
  const fleetpb::PreviewChange* instance = nullptr;
  for (const auto& entry : answer.response.changes()) {
    // Points into answer.response, which must stay alive and unchanged while `instance` is used.
    if (entry.path() == "serviceInstances[si-1]") instance = &entry;
  }
  ASSERT_NE(instance, nullptr);
  EXPECT_TRUE(instance->cut());
  EXPECT_FALSE(instance->has_after_json());
  // The ellipsis takes 3 bytes in UTF-8, so 1021 bytes of the text are kept and the result fills
  // the 1024 exactly.
  EXPECT_EQ(instance->after_text().size(), kMaxPreviewTextBytes);
  EXPECT_TRUE(instance->after_text().ends_with("xxx…"));
  // The handler above adds no endpoint, so there is no CreateEndpoint as in the answer to a first
  // configuration, and the URL is at index 1.
  ASSERT_EQ(answer.response.store_writes_size(), 2);  // the file, then the dashboard URL
  const auto& dashboard = answer.response.store_writes(1);
  EXPECT_TRUE(dashboard.cut());
  const std::string summary = "would set dashboard URL of service instance \"si-1\" to \"http://d-1/" + huge + "\"";
  EXPECT_EQ(dashboard.summary(), summary.substr(0, kMaxPreviewTextBytes - 3) + "\u2026");
}

// The bounds of previewAnswer, on previews made up for them.
preview::DevicePreview madeUp(std::size_t changes, std::size_t valueBytes, std::size_t writes) {
  // The configurations stay empty, so they give no names to file ids, and the changes are listed
  // by hand rather than derived from them. That lets a test ask for any number and size.
  preview::DevicePreview made;
  made.deviceId = "d-1";
  made.currentConfigId = "c-1";
  made.before = nlohmann::json::object();
  made.after = nlohmann::json::object();
  for (std::size_t i = 0; i < changes; ++i) {
    configdiff::Change entry;
    entry.kind = configdiff::Change::Kind::Changed;
    entry.path = "metadata.k" + std::to_string(i);
    // The steps spell out the same place as `path`; previewAnswer sends the path as it is and
    // passes the steps on when it renders the values as text.
    entry.steps = {{configdiff::PathStep::Kind::Member, "metadata"},
                   {configdiff::PathStep::Kind::Member, "k" + std::to_string(i)}};
    // As JSON, a value takes valueBytes + 2 bytes because of its quotes, which the exact bounds in
    // the tests below take into account.
    entry.before = std::string(valueBytes, 'b');
    entry.after = std::string(valueBytes, 'a');
    made.changes.push_back(entry);
  }
  for (std::size_t i = 0; i < writes; ++i) {
    made.storeWrites.push_back({"CreateEndpoint", "would create endpoint \"ep-" + std::to_string(i) + "\""});
  }
  return made;
}

TEST(PreviewAnswerBounds, ThePastTheCountOfChangesAndWritesAreLeftOutAndCounted) {
  // Entries this small add up to some tens of kilobytes on each side, well within the shares of
  // bytes, so it is the count that stops both lists: 1007 changes leave out 7, and 1003 writes
  // leave out 3.
  const auto answer = previewAnswer(madeUp(kMaxPreviewChanges + 7, 10, kMaxPreviewStoreWrites + 3));
  ASSERT_EQ(answer.changes_size(), static_cast<int>(kMaxPreviewChanges));
  EXPECT_EQ(answer.changes_left_out(), 7u);
  // The last entry kept is number 999, so the answer holds the first thousand in order and not
  // some other selection.
  EXPECT_EQ(answer.changes(kMaxPreviewChanges - 1).path(), "metadata.k" + std::to_string(kMaxPreviewChanges - 1));
  ASSERT_EQ(answer.store_writes_size(), static_cast<int>(kMaxPreviewStoreWrites));
  EXPECT_EQ(answer.store_writes_left_out(), 3u);
  EXPECT_TRUE(answer.would_change());
  EXPECT_EQ(answer.current_config_id(), "c-1");
}

TEST(PreviewAnswerBounds, ChangesStopAtTheirShareOfBytes) {
  // Values just within the JSON bound: each change takes about 6 KiB.
  const std::size_t valueBytes = kMaxPreviewJsonBytes - 2;
  // A change carries two JSON values of 4096 bytes and two texts of 1024, a little over 10 KiB.
  // Two hundred come to nearly four times the 512 KiB allowed, so about 51 fit, far from the bound
  // on their count.
  const std::size_t made = 200;
  const auto answer = previewAnswer(madeUp(made, valueBytes, 0));
  std::size_t bytes = 0;
  for (const auto& entry : answer.changes()) {
    // With its quotes each value is 4094 + 2 = 4096 bytes, exactly the bound, so the JSON stays.
    // `cut` is set by the shortened texts alone.
    EXPECT_TRUE(entry.has_before_json() && entry.has_after_json());
    EXPECT_EQ(entry.before_text().size(), kMaxPreviewTextBytes);
    EXPECT_TRUE(entry.cut());
    bytes += entry.ByteSizeLong();
  }
  ASSERT_GT(answer.changes_size(), 0);
  EXPECT_LE(bytes, kMaxPreviewChangeBytes);
  // The entries are almost equal in size, so the first stands in for the one that was refused: the
  // list ends only when the next entry no longer fits.
  EXPECT_GT(bytes + answer.changes(0).ByteSizeLong(), kMaxPreviewChangeBytes);
  EXPECT_EQ(answer.changes_size() + answer.changes_left_out(), made);
  // ByteSizeLong of an entry leaves out the tag and length that frame it in the answer, so the
  // whole is somewhat larger than `bytes`; it still has to stay under 1 MiB.
  EXPECT_LT(answer.ByteSizeLong(), std::size_t{1} << 20);
}

TEST(PreviewAnswerBounds, TextsAreCutAtACharacterAndLongJsonLeftOut) {
  struct Case {
    std::string value;
    bool jsonKept;
    std::string text;
    bool cut;
  };
  const std::string within(kMaxPreviewTextBytes - 2, 'v');  // quoted: exactly the bound
  std::string accented;  // 2 bytes a character: a cut never splits one
  for (int i = 0; i < 1500; ++i) accented += "\u00e9";
  // The 1020 characters that remain of a long text: 1024 less the opening quote and the 3 bytes of
  // the ellipsis. The closing quote is lost to the cut.
  const std::string cutText(kMaxPreviewTextBytes - 4, 'j');
  // Sizes with quotes: 1022 + 2 = 1024 fits, and one more byte is cut. The accented text is 3002
  // bytes, so its JSON stays, while its text keeps 510 whole characters. 4094 + 2 = 4096 is the
  // longest JSON kept; at 4097 it is left out and only the cut text remains.
  const Case cases[] = {
      {within, true, "\"" + within + "\"", false},
      {within + "w", true, "\"" + within.substr(0, kMaxPreviewTextBytes - 4) + "\u2026", true},
      {accented, true, "\"" + accented.substr(0, kMaxPreviewTextBytes - 4) + "\u2026", true},
      {std::string(kMaxPreviewJsonBytes - 2, 'j'), true, "\"" + cutText + "\u2026", true},
      {std::string(kMaxPreviewJsonBytes - 1, 'j'), false, "\"" + cutText + "\u2026", true},
  };
  for (const Case& c : cases) {
    // The before value is an empty string and the path is short, so `cut` can only come from the
    // value under test.
    preview::DevicePreview made = madeUp(1, 0, 0);
    made.changes[0].after = c.value;
    const auto answer = previewAnswer(made);
    ASSERT_EQ(answer.changes_size(), 1);
    const auto& entry = answer.changes(0);
    EXPECT_EQ(entry.has_after_json(), c.jsonKept) << c.value.size();
    if (c.jsonKept) {
      // dump() leaves non-ASCII characters unescaped by default, as previewAnswer does, so the
      // accented value matches byte for byte.
      EXPECT_EQ(entry.after_json(), nlohmann::json(c.value).dump()) << c.value.size();
    }
    EXPECT_EQ(entry.after_text(), c.text) << c.value.size();
    EXPECT_EQ(entry.cut(), c.cut) << c.value.size();
  }

  // Paths and write summaries alike.
  preview::DevicePreview made = madeUp(1, 0, 1);
  // One byte past the bound. Paths and summaries have no quotes around them, so 1021 of their own
  // bytes are kept before the ellipsis, one more than for a quoted value.
  made.changes[0].path = std::string(kMaxPreviewTextBytes + 1, 'p');
  made.storeWrites[0].summary = std::string(kMaxPreviewTextBytes + 1, 's');
  const auto answer = previewAnswer(made);
  EXPECT_EQ(answer.changes(0).path(), std::string(kMaxPreviewTextBytes - 3, 'p') + "\u2026");
  // A change has one flag for its path and values together, so a shortened path alone sets it.
  EXPECT_TRUE(answer.changes(0).cut());
  EXPECT_EQ(answer.store_writes(0).summary(), std::string(kMaxPreviewTextBytes - 3, 's') + "\u2026");
  EXPECT_TRUE(answer.store_writes(0).cut());
}

}  // namespace
}  // namespace corvane::fleet
