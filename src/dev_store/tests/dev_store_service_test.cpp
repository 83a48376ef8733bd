// The development Store's service, served on loopback over a SQLite file in a
// temporary folder, called through a real gRPC client.
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "dev_store/tests/dev_store_fixture.h"
#include "testing/dev_peer_port.h"
#include "fakes/loopback_server.h"
#include "testing/log_capture.h"
#include "util/md5.h"

namespace corvane::devstore {
namespace {

using google::protobuf::util::MessageDifferencer;

// One single-record find: its name, the id to ask for, and the call giving the status and the record found.
struct FindCase {
  // Only labels the trace, so a failure inside the shared loop says which call it belongs to.
  std::string method;
  std::string kind;  // as the NOT_FOUND message names it
  std::string id;
  // Held through the base class, so records of different message types fit in one table.
  std::shared_ptr<google::protobuf::Message> expected;
  // Gives the record as serialized bytes, because the response type differs from case to case and
  // must not show in this signature.
  std::function<std::pair<grpc::Status, std::string>(storepb::Store::Stub&, const std::string& id)> find;
};

// Wraps one stub method as a FindCase::find. The stub method and `record`, which picks the record
// out of the response, are captured by value, so the result can outlive this call. Callers name
// Request and Response explicitly: a generic lambda converts to the std::function parameter only
// once its type is fixed, and Response cannot be deduced from a lambda.
template <typename Request, typename Response>
auto finder(grpc::Status (storepb::Store::Stub::*method)(grpc::ClientContext*, const Request&, Response*),
            std::function<const google::protobuf::Message&(const Response&)> record) {
  return [method, record](storepb::Store::Stub& stub, const std::string& id) {
    // A ClientContext serves a single RPC, so each invocation makes its own; the loop below
    // invokes every finder twice.
    grpc::ClientContext context;
    Request request;
    request.set_id(id);
    Response response;
    const grpc::Status status = (stub.*method)(&context, request, &response);
    // The record is serialized whatever the status is. When the response holds no record, the
    // accessor gives the default instance, which serializes to an empty string; the NOT_FOUND
    // check below relies on that.
    return std::make_pair(status, record(response).SerializeAsString());
  };
}

// Parses the JSON as the concrete Record type and then keeps only the base pointer; the real type
// stays reachable through the message's own New().
template <typename Record>
std::shared_ptr<google::protobuf::Message> record(const std::string& json) {
  return std::make_shared<Record>(fromJson<Record>(json));
}

// Each case runs the same two calls, one with a seeded id and one with an id that no record has.
// To cover another single-record find, add a row with its expected record and finder; the loop
// needs no change.
TEST_F(DevStoreTest, SingleRecordFindsGiveTheSeededRecordOrNotFound) {
  using S = storepb::Store::Stub;
  // The expected records repeat the seeded ones field by field, since the comparison below is
  // exact. The device row covers a map, a repeated field, an enum given by name and a time with
  // nine fractional digits, so a creation time cut to milliseconds would fail.
  const std::vector<FindCase> cases = {
      {"FindDevice", "device", "dev-1",
       record<storepb::Device>(
           R"({"id": "dev-1", "agentId": "", "chassisId": "ch-1", "hatId": "hat-1", "name": "bench rig",
               "tagIds": ["t1", "t2"], "macAddrByInterface": {"eth0": "aa:bb", "wlan0": "cc:dd"},
               "ownerTeamId": "team-1", "tainted": false, "indicatorLed": "RILED_Blinking",
               "createdAt": "2024-05-06T07:08:09.123456789Z", "configId": ""})"),
       finder<storepb::FindDeviceRequest, storepb::FindDeviceResponse>(
           &S::FindDevice, [](const auto& r) -> const google::protobuf::Message& { return r.device(); })},
      {"FindChassis", "chassis", "ch-1",
       record<storepb::Chassis>(
           R"({"id": "ch-1", "name": "rack", "depthMm": 0, "deviceIds": ["dev-1"], "ownerAccountId": "acc-1"})"),
       finder<storepb::FindChassisRequest, storepb::FindChassisResponse>(
           &S::FindChassis, [](const auto& r) -> const google::protobuf::Message& { return r.chassis(); })},
      {"FindHat", "hat", "hat-1",
       record<storepb::Hat>(R"({"id": "hat-1", "deviceId": "dev-1", "hatTypeId": "ht-1"})"),
       finder<storepb::FindHatRequest, storepb::FindHatResponse>(
           &S::FindHat, [](const auto& r) -> const google::protobuf::Message& { return r.hat(); })},
      {"FindSubscription", "subscription", "sub-1",
       record<storepb::Subscription>(R"({"id": "sub-1", "captureIntervalMillis": 15000, "metricFamilyRegex": "^node_"})"),
       finder<storepb::FindSubscriptionRequest, storepb::FindSubscriptionResponse>(
           &S::FindSubscription, [](const auto& r) -> const google::protobuf::Message& { return r.subscription(); })},
      {"FindLambdaTriggerType", "lambda trigger type", "tt-1",
       record<storepb::LambdaTriggerType>(R"({"id": "tt-1", "name": "boot", "script": "", "runsAtDevices": true})"),
       finder<storepb::FindLambdaTriggerTypeRequest, storepb::FindLambdaTriggerTypeResponse>(
           &S::FindLambdaTriggerType,
           [](const auto& r) -> const google::protobuf::Message& { return r.lambda_trigger_type(); })},
      {"FindServiceInstance", "service instance", "si-1",
       record<storepb::ServiceInstance>(
           R"({"id": "si-1", "serviceId": "svc", "deviceIds": ["dev-1"], "privateMetadata": {"token": "x"}})"),
       finder<storepb::FindServiceInstanceRequest, storepb::FindServiceInstanceResponse>(
           &S::FindServiceInstance, [](const auto& r) -> const google::protobuf::Message& { return r.service_instance(); })},
      {"FindEndpoint", "endpoint", "ep-0",
       record<storepb::Endpoint>(R"({"id": "ep-0", "name": "ssh", "tcp": {"port": 22}, "deviceId": "dev-1"})"),
       finder<storepb::FindEndpointRequest, storepb::FindEndpointResponse>(
           &S::FindEndpoint, [](const auto& r) -> const google::protobuf::Message& { return r.endpoint(); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto [status, found] = c.find(*stub_, c.id);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // New() makes an empty message of the same concrete type as the expected one, so the bytes are
    // decoded correctly without naming the type here. The caller owns what New() returns, hence
    // the unique_ptr.
    std::unique_ptr<google::protobuf::Message> decoded(c.expected->New());
    ASSERT_TRUE(decoded->ParseFromString(found));
    // Messages are compared rather than bytes, because protobuf does not fix the order in which
    // map entries such as macAddrByInterface are serialized.
    EXPECT_TRUE(MessageDifferencer::Equals(*decoded, *c.expected)) << decoded->DebugString();

    const auto [missing, nothing] = c.find(*stub_, "nope");
    EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND);
    // The message is built from the kind, not the method name: the FindLambdaTriggerType row
    // expects "lambda trigger type nope not found".
    EXPECT_EQ(missing.error_message(), c.kind + " nope not found");
    EXPECT_EQ(nothing, "");
  }
  const auto [noop, unused] = call<storepb::NoopRequest, storepb::NoopResponse>(&S::Noop, storepb::NoopRequest());
  EXPECT_TRUE(noop.ok());
}

// Checks which lambdas come back and in what order, then one record in full, then the refusal of a
// filter by name.
TEST_F(DevStoreTest, FindLambdasFiltersByTriggerTypeInStoreOrder) {
  struct Case {
    // None sends a request without any filter, which is different from a filter holding an empty
    // id.
    std::optional<std::string> triggerTypeId;
    std::vector<std::string> ids;
  };
  // lam-1 and lam-3 share tt-1, so filtering must skip lam-2 between them and keep their order.
  // The unknown type tt-9 gives OK with an empty list, unlike the single-record finds, which
  // answer NOT_FOUND for an unknown id.
  const std::vector<Case> cases = {
      {std::nullopt, {"lam-1", "lam-2", "lam-3"}},
      {"tt-1", {"lam-1", "lam-3"}},
      {"tt-2", {"lam-2"}},
      {"tt-9", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.triggerTypeId.value_or("no filter"));
    storepb::FindLambdasRequest request;
    // mutable_filter() creates the filter as a side effect, so it is reached only when the case
    // has a trigger type.
    if (c.triggerTypeId) request.mutable_filter()->set_trigger_type_id(*c.triggerTypeId);
    auto [status, response] =
        call<storepb::FindLambdasRequest, storepb::FindLambdasResponse>(&storepb::Store::Stub::FindLambdas, request);
    ASSERT_TRUE(status.ok()) << status.error_message();
    std::vector<std::string> ids;
    for (const auto& lambda : response.lambdas()) ids.push_back(lambda.id());
    // Comparing whole vectors catches a wrong order or a repeated record as well as a missing one.
    EXPECT_EQ(ids, c.ids);
  }

  // A whole record comes back, and a filter field this Store cannot search by is refused.
  storepb::FindLambdasRequest all;
  auto [status, response] =
      call<storepb::FindLambdasRequest, storepb::FindLambdasResponse>(&storepb::Store::Stub::FindLambdas, all);
  // Must stop the test on a mismatch, because the next check reads index 1.
  ASSERT_EQ(response.lambdas_size(), 3);
  EXPECT_TRUE(MessageDifferencer::Equals(
      response.lambdas(1),
      fromJson<storepb::Lambda>(
          R"({"id": "lam-2", "triggerTypeId": "tt-2", "script": "b", "runAt": {"devicesWithTagIds": true, "tagIds": ["t1"]}})")));
  storepb::FindLambdasRequest byName;
  byName.mutable_filter()->set_name("x");
  auto [refused, nothing] =
      call<storepb::FindLambdasRequest, storepb::FindLambdasResponse>(&storepb::Store::Stub::FindLambdas, byName);
  // The call fails instead of ignoring the name; an ignored field would return all three lambdas
  // as if they had matched.
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(refused.error_message(), "FindLambdas: the development Store does not filter by name");
}

// An instance lists several devices, so the filter asks whether the device is among them, not
// whether it equals a single field.
TEST_F(DevStoreTest, FindServiceInstancesFiltersByDevice) {
  struct Case {
    std::optional<std::string> deviceId;
    std::vector<std::string> ids;
  };
  // si-2 is found under both dev-1 and dev-2, yet appears once when there is no filter. A lookup
  // joining instances with their devices has to keep that: one row per instance, not one per pair.
  const std::vector<Case> cases = {
      {"dev-1", {"si-1", "si-2"}},
      {"dev-2", {"si-2", "si-3"}},
      {"dev-3", {}},
      {std::nullopt, {"si-1", "si-2", "si-3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deviceId.value_or("no filter"));
    storepb::FindServiceInstancesRequest request;
    if (c.deviceId) request.mutable_filter()->set_device_id(*c.deviceId);
    auto [status, response] = call<storepb::FindServiceInstancesRequest, storepb::FindServiceInstancesResponse>(
        &storepb::Store::Stub::FindServiceInstances, request);
    ASSERT_TRUE(status.ok()) << status.error_message();
    std::vector<std::string> ids;
    for (const auto& instance : response.service_instances()) ids.push_back(instance.id());
    EXPECT_EQ(ids, c.ids);
  }
  storepb::FindServiceInstancesRequest byPlan;
  byPlan.mutable_filter()->set_plan_id("p");
  auto [refused, nothing] = call<storepb::FindServiceInstancesRequest, storepb::FindServiceInstancesResponse>(
      &storepb::Store::Stub::FindServiceInstances, byPlan);
  // As with lambdas, an unsupported criterion is an error that names the field, in its proto
  // spelling plan_id.
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(refused.error_message(), "FindServiceInstances: the development Store does not filter by plan_id");
}

// Reads si-2, changes it, writes it back and reads it again, so the answer to the update and the
// stored record are checked separately.
TEST_F(DevStoreTest, UpdateServiceInstanceStoresTheRecordSent) {
  using S = storepb::Store::Stub;
  storepb::FindServiceInstanceRequest find;
  find.set_id("si-2");
  auto [found, current] =
      call<storepb::FindServiceInstanceRequest, storepb::FindServiceInstanceResponse>(&S::FindServiceInstance, find);
  ASSERT_TRUE(found.ok());
  storepb::UpdateServiceInstanceRequest update;
  *update.mutable_service_instance() = current.service_instance();
  // The update starts from the full current record, since what is sent is what gets stored: the
  // checks below expect exactly this message back.
  update.mutable_service_instance()->set_dashboard_url("http://dash/si-2");
  // add_device_ids appends, so without clearing first the instance would still list dev-1 and the
  // index check below would fail.
  update.mutable_service_instance()->clear_device_ids();
  update.mutable_service_instance()->add_device_ids("dev-2");

  auto [updated, answer] =
      call<storepb::UpdateServiceInstanceRequest, storepb::UpdateServiceInstanceResponse>(&S::UpdateServiceInstance,
                                                                                          update);
  ASSERT_TRUE(updated.ok()) << updated.error_message();
  EXPECT_TRUE(MessageDifferencer::Equals(answer.service_instance(), update.service_instance()));
  auto [again, stored] =
      call<storepb::FindServiceInstanceRequest, storepb::FindServiceInstanceResponse>(&S::FindServiceInstance, find);
  // A second read is needed because the update's answer alone could echo the request without
  // anything having been written.
  EXPECT_TRUE(MessageDifferencer::Equals(stored.service_instance(), update.service_instance()));

  // The device index follows the record's device_ids.
  storepb::FindServiceInstancesRequest byDevice;
  byDevice.mutable_filter()->set_device_id("dev-1");
  auto [listed, list] =
      call<storepb::FindServiceInstancesRequest, storepb::FindServiceInstancesResponse>(&S::FindServiceInstances,
                                                                                       byDevice);
  // Before the update dev-1 listed si-1 and si-2. Only si-1 may remain, which shows that old
  // device entries are removed and not just new ones added. The size is asserted first because the
  // next line reads index 0.
  ASSERT_EQ(list.service_instances_size(), 1);
  EXPECT_EQ(list.service_instances(0).id(), "si-1");

  // Only the id changes, so the refusal comes from the unknown id: an update does not create a
  // record.
  update.mutable_service_instance()->set_id("nope");
  auto [missing, nothing] =
      call<storepb::UpdateServiceInstanceRequest, storepb::UpdateServiceInstanceResponse>(&S::UpdateServiceInstance,
                                                                                          update);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error_message(), "service instance nope not found");
}

// The caller chooses the endpoint's id, so a clash is possible; the second create must fail and
// leave the first record as it was.
TEST_F(DevStoreTest, CreateEndpointKeepsTheFirstRecordOfAnId) {
  using S = storepb::Store::Stub;
  storepb::CreateEndpointRequest create;
  *create.mutable_endpoint() =
      fromJson<storepb::Endpoint>(R"({"id": "ep-1", "name": "web", "description": "", "ownerServiceInstanceId": "si-1",
                                     "supportedProtocolSchemes": ["http"], "uds": {"path": "/run/web.sock"},
                                     "deviceId": "dev-1", "serviceInstanceId": "si-1"})");
  auto [created, answer] = call<storepb::CreateEndpointRequest, storepb::CreateEndpointResponse>(&S::CreateEndpoint, create);
  ASSERT_TRUE(created.ok()) << created.error_message();
  EXPECT_TRUE(MessageDifferencer::Equals(answer.endpoint(), create.endpoint()));

  // A copy that differs in name only, so the shared id is the one cause for the refusal.
  storepb::CreateEndpointRequest second = create;
  second.mutable_endpoint()->set_name("other");
  auto [refused, nothing] = call<storepb::CreateEndpointRequest, storepb::CreateEndpointResponse>(&S::CreateEndpoint, second);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(refused.error_message(), "endpoint ep-1 exists");

  storepb::FindEndpointRequest find;
  find.set_id("ep-1");
  auto [found, stored] = call<storepb::FindEndpointRequest, storepb::FindEndpointResponse>(&S::FindEndpoint, find);
  ASSERT_TRUE(found.ok());
  // The name must still be "web"; "other" here would mean the refused create had overwritten the
  // record before answering.
  EXPECT_TRUE(MessageDifferencer::Equals(stored.endpoint(), create.endpoint()));
}

// Each upload is looked up by all three criteria, then with one of them changed at a time, and its
// bytes are read back. The later steps use the ids file-1 to file-3, so they depend on the order
// of the cases.
TEST_F(DevStoreTest, UploadsAreFoundAgainByNameDigestAndLength) {
  struct Case {
    std::string name;
    std::size_t size;
  };
  // The sizes cover no content at all, exactly 1000000 bytes, and 2 * 1000000 + 1 bytes, which cut
  // at every 1000000 leaves a last piece of a single byte.
  const std::vector<Case> cases = {{"empty.lua", 0}, {"one-chunk.bin", 1000000}, {"three-chunks.bin", 2000001}};
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string contents(c.size, '\0');
    // The letters a to w repeat every 23 bytes. As 23 does not divide 1000000, byte 1000000 is 'g'
    // (remainder 6) and byte 2000000 is 'm' (remainder 12), so pieces of 1000000 bytes joined in
    // the wrong order would give other contents.
    for (std::size_t i = 0; i < c.size; ++i) contents[i] = static_cast<char>('a' + i % 23);
    const auto [status, info] = upload(c.name, contents, static_cast<std::uint32_t>(c.size));
    ASSERT_TRUE(status.ok()) << status.error_message();
    // Ids count from 1 in upload order. `ids` grows only at the end of this block, so its size
    // plus one is the number of the current upload.
    EXPECT_EQ(info.id(), "file-" + std::to_string(ids.size() + 1));
    EXPECT_EQ(info.filename(), c.name);
    EXPECT_EQ(info.size(), c.size);
    EXPECT_TRUE(info.has_created_at());
    ids.push_back(info.id());

    storepb::FileInfoFilter filter;
    filter.set_filename(c.name);
    filter.set_hash(util::md5Digest(contents));
    filter.set_length(static_cast<std::uint32_t>(c.size));
    EXPECT_EQ(fileIds(filter), std::vector<std::string>{info.id()});
    // Any one criterion off finds nothing.
    storepb::FileInfoFilter otherName = filter;
    otherName.set_filename(c.name + ".old");
    storepb::FileInfoFilter otherDigest = filter;
    // The digest is of contents one byte longer, while the filter's length stays that of the
    // stored file, so the digest alone is off.
    otherDigest.set_hash(util::md5Digest(contents + "x"));
    storepb::FileInfoFilter otherLength = filter;
    otherLength.set_length(static_cast<std::uint32_t>(c.size + 1));
    for (const auto& miss : {otherName, otherDigest, otherLength}) EXPECT_EQ(fileIds(miss), std::vector<std::string>{});

    // Reads from the record store directly, past the gRPC service. The result has two layers: ok()
    // says the read worked, has_value() says the file exists.
    auto kept = records_->fileContents(info.id());
    ASSERT_TRUE(kept.ok());
    ASSERT_TRUE(kept->has_value());
    // Compared inside EXPECT_TRUE, so a failure does not print contents of up to 2000001 bytes.
    EXPECT_TRUE(**kept == contents);
  }

  // By ids: in the order asked, unknown ids left out.
  storepb::FileInfoFilter byIds;
  // file-3 is asked for before file-1, the reverse of the upload order, so an answer sorted by id
  // or age would fail.
  for (const auto* id : {"file-3", "nope", "file-1"}) byIds.add_ids(id);
  EXPECT_EQ(fileIds(byIds), (std::vector<std::string>{"file-3", "file-1"}));

  // The same contents under another name are another file.
  const auto [again, copy] = upload("copy.lua", "", 0);
  ASSERT_TRUE(again.ok());
  // The copy has the digest and length of empty.lua, so only the name sets it apart; a new id
  // shows that uploads are not merged by contents.
  EXPECT_EQ(copy.id(), "file-4");
}

TEST_F(DevStoreTest, MalformedUploadsAreRefused) {
  // The last argument is the size announced in the header, here 4 for five bytes of content.
  const auto [wrongSize, unused1] = upload("a.lua", "12345", 4);
  EXPECT_EQ(wrongSize.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(wrongSize.error_message(), "upload of a.lua announced 4 bytes and carried 5");
  // The size is right this time, so the missing header is the only thing wrong.
  const auto [noHeader, unused2] = upload("a.lua", "12345", 5, /*withHeader=*/false);
  EXPECT_EQ(noHeader.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(noHeader.error_message(), "the first message of an upload must hold the file record");
  // Asked after both refusals, with no criterion set: neither upload has left a file to be found.
  EXPECT_EQ(fileIds(storepb::FileInfoFilter()), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvane::devstore
