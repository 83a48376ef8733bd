// What every Store of this tree does, as the Store's schema and the server
// expect it: the same table of calls and answers, run against the scriptable
// Store of the tests and against the development Store.
//
// The rules the table holds them to:
// - A single-record find gives the kept record whole, or NOT_FOUND with
//   "<kind> <id> not found".
// - A search applies every criterion its filter holds (a field of the filter
//   that is present) and only those: an absent criterion selects nothing out,
//   so an empty filter, or none, gives every record, in the order the records
//   were first kept. A criterion a Store does not search by is refused with
//   UNIMPLEMENTED, never ignored; so are a file search's ids together with
//   name, digest or length.
// - An upload is its record, then its contents in any number of pieces; the
//   answer is a new record (new id, the name, the size, a creation time) that
//   the search by name, MD5 digest and length finds again. An upload whose
//   contents are not the size its record announced, or that lacks the record,
//   is refused with INVALID_ARGUMENT and keeps nothing.
// - A configuration is kept once per content: its hash is the 16-byte MD5
//   digest of its deterministic encoding without id, an equal configuration
//   (whatever id it came with, whatever order its maps were filled in) gets
//   the id and hash of the one kept, and FindDeviceConfig gives it back.
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config_hash/config_hash.h"
#include "stores_under_test.h"
#include "testing/proto_json.h"
#include "testing/sample_store_config.h"
#include "util/md5.h"

namespace corvane::storecontract {
namespace {

using google::protobuf::util::MessageDifferencer;
using Stub = storepb::Store::Stub;

using testing::fromJson;

// Records of every kind, with optional fields present at their zero value,
// oneof members, maps and time stamps, so that a Store losing any shows.
KeptRecords keptRecords() {
  // Built anew on each call, so the copy a test compares against shares nothing with the one given
  // to the Store. The ids and their order are the expected values of the tests below: changing a
  // record here means changing the tables there.
  KeptRecords records;
  records.devices = {
      fromJson<storepb::Device>(
          R"({"id": "dev-1", "agentId": "", "chassisId": "ch-1", "hatId": "hat-1", "name": "bench rig",
              "tagIds": ["t1", "t2"], "macAddrByInterface": {"eth0": "aa:bb", "wlan0": "cc:dd"},
              "ownerTeamId": "team-1", "tainted": false, "indicatorLed": "RILED_Blinking",
              "createdAt": "2024-05-06T07:08:09.123456789Z", "configId": ""})"),
      fromJson<storepb::Device>(R"({"id": "dev-2", "name": "spare"})"),
  };
  records.chassis = {fromJson<storepb::Chassis>(
      R"({"id": "ch-1", "name": "rack", "depthMm": 0, "deviceIds": ["dev-1"], "ownerAccountId": "acc-1"})")};
  records.hats = {fromJson<storepb::Hat>(R"({"id": "hat-1", "deviceId": "dev-1", "hatTypeId": "ht-1"})")};
  records.subscriptions = {fromJson<storepb::Subscription>(
      R"({"id": "sub-1", "captureIntervalMillis": 15000, "metricFamilyRegex": "^node_"})")};
  records.triggerTypes = {fromJson<storepb::LambdaTriggerType>(
      R"({"id": "tt-1", "name": "boot", "script": "", "runsAtDevices": true})")};
  // The first and third lambda share tt-1 with another type between them, so a search by tt-1 has
  // to skip a record and still keep the order.
  records.lambdas = {
      fromJson<storepb::Lambda>(R"({"id": "lam-1", "triggerTypeId": "tt-1", "script": "a", "runAt": {"allDevices": true}})"),
      fromJson<storepb::Lambda>(
          R"({"id": "lam-2", "triggerTypeId": "tt-2", "script": "b", "runAt": {"devicesWithTagIds": true, "tagIds": ["t1"]}})"),
      fromJson<storepb::Lambda>(R"({"id": "lam-3", "triggerTypeId": "tt-1", "script": "c", "fileInfoIds": ["f-1"]})"),
  };
  // si-2 names both devices, so it has to turn up in the search for either one; si-1 and si-3 each
  // belong to one device only.
  records.serviceInstances = {
      fromJson<storepb::ServiceInstance>(
          R"({"id": "si-1", "serviceId": "svc", "deviceIds": ["dev-1"], "privateMetadata": {"token": "x"}})"),
      fromJson<storepb::ServiceInstance>(
          R"({"id": "si-2", "serviceId": "svc", "deviceIds": ["dev-1", "dev-2"], "metadata": {"b": "2", "a": "1"},
              "dashboardUrl": ""})"),
      fromJson<storepb::ServiceInstance>(R"({"id": "si-3", "serviceId": "svc", "deviceIds": ["dev-2"]})"),
  };
  // This endpoint is in the Store before any call, so the create test can check a clash with a
  // record that did not come from CreateEndpoint.
  records.endpoints = {
      fromJson<storepb::Endpoint>(R"({"id": "ep-0", "name": "ssh", "tcp": {"port": 22}, "deviceId": "dev-1"})")};
  return records;
}

// Makes one unary call through a pointer to the stub's method, from which the request and response
// types are deduced. The status is handed back unchecked, because many tests expect a refusal.
template <typename Request, typename Response>
std::pair<grpc::Status, Response> call(Stub& stub,
                                       grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                                       const Request& request) {
  // A ClientContext serves a single call and must not be reused, so each call makes its own.
  grpc::ClientContext context;
  Response response;
  const grpc::Status status = (stub.*method)(&context, request, &response);
  return {status, response};
}

// One upload: the first message's record when there is one, then the pieces.
struct Sent {
  // When empty, no record message is sent: the stream then starts with a chunk, or holds no
  // message at all if there are no pieces either.
  std::optional<storepb::FileInfo> header;
  std::vector<std::string> pieces;
};

// Runs one client stream to its end: the record if there is one, a message per piece, the end of
// writing, then the status. The response is filled in by the time Finish returns, so it is read
// only after that.
std::pair<grpc::Status, storepb::FileInfo> upload(Stub& stub, const Sent& sent) {
  grpc::ClientContext context;
  storepb::StreamUploadedFileResponse response;
  auto writer = stub.StreamUploadedFile(&context, &response);
  storepb::StreamUploadedFileRequest message;
  if (sent.header) {
    *message.mutable_file_info() = *sent.header;
    // The result of Write is not looked at: it turns false once the call has ended, as it can when
    // a Store refuses early, and Finish gives the status in that case too.
    writer->Write(message);
  }
  for (const auto& piece : sent.pieces) {
    // The message is reused, so the record or the piece before has to be cleared out of it. An
    // empty piece is still sent, as a message with a chunk of no bytes.
    message.Clear();
    message.set_chunk(piece);
    writer->Write(message);
  }
  // Tells the Store that no more pieces follow. A Store that reads to the end of the stream would
  // otherwise keep waiting, and Finish with it.
  writer->WritesDone();
  const grpc::Status status = writer->Finish();
  // After a refusal the response holds no record, so the id read from it is empty; the test of
  // malformed uploads checks for that.
  return {status, response.file_info()};
}

// The size is announced separately from the pieces, so a test can announce a wrong one. It is
// narrowed to 32 bits, which the sizes used here fit.
storepb::FileInfo header(const std::string& filename, std::size_t size) {
  storepb::FileInfo info;
  info.set_filename(filename);
  info.set_size(static_cast<std::uint32_t>(size));
  return info;
}

// Uploads `contents` in one piece and gives the new record's id.
std::string uploadWhole(Stub& stub, const std::string& filename, const std::string& contents) {
  // Empty contents are sent as one chunk of no bytes, not as a stream without chunks.
  const auto [status, info] = upload(stub, {header(filename, contents.size()), {contents}});
  // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
  // function that returns a string.
  EXPECT_TRUE(status.ok()) << status.error_message();
  return info.id();
}

// Gives the ids in the order answered and leaves the status to the caller, for searches that may
// be refused or that send no filter.
std::pair<grpc::Status, std::vector<std::string>> findFiles(Stub& stub, const storepb::FindFileInfosRequest& request) {
  const auto [status, response] = call(stub, &Stub::FindFileInfos, request);
  std::vector<std::string> ids;
  for (const auto& info : response.file_infos()) ids.push_back(info.id());
  return {status, ids};
}

// For searches that have to succeed. The request holds a filter even when the one given is empty,
// so the case without any filter has to go through findFiles instead.
std::vector<std::string> fileIds(Stub& stub, const storepb::FileInfoFilter& filter) {
  storepb::FindFileInfosRequest request;
  *request.mutable_filter() = filter;
  const auto [status, ids] = findFiles(stub, request);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return ids;
}

// Runs each test once per StoreKind. googletest builds a new fixture for every run, so make() is
// called and the sample records are kept again each time, before the test body starts.
class StoreContract : public ::testing::TestWithParam<StoreKind> {
 protected:
  StoreContract() : store_(GetParam().make()) { store_->keep(keptRecords()); }

  // The reference is obtained from store_, so it is for use within the test body, while the
  // fixture is alive.
  Stub& stub() { return store_->stub(); }

  std::unique_ptr<StoreUnderTest> store_;
};

// One single-record find: the method, the kind its NOT_FOUND names, a kept
// id (none for a kind kept by other calls) and the record kept under it.
struct FindCase {
  // Only labels the failures of this case, through SCOPED_TRACE.
  std::string method;
  std::string kind;
  std::optional<std::string> keptId;
  // Gives a reference into the records passed in, so they have to outlive its use. It is null
  // where keptId is empty, and must not be called then: an empty std::function throws.
  std::function<const google::protobuf::Message&(const KeptRecords&)> kept;
  // Calls the find; gives its status and the record answered, encoded.
  std::function<std::pair<grpc::Status, std::string>(Stub&, const std::string& id)> find;
};

// Makes the find function of a FindCase out of a stub method and the response's accessor for the
// record. Encoding the record to a string is what lets finds with different response types share
// one signature and one table.
template <typename Request, typename Response, typename Record>
auto finder(grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
            const Record& (Response::*record)() const) {
  return [method, record](Stub& stub, const std::string& id) {
    Request request;
    request.set_id(id);
    const auto [status, response] = call(stub, method, request);
    // If the response holds no record, the accessor gives the default message, which encodes to an
    // empty string. The NOT_FOUND checks compare against that.
    return std::make_pair(status, (response.*record)().SerializeAsString());
  };
}

// Goes through the table twice per find: with the kept id, where there is one, for the whole
// record, and with ids nobody kept for the exact refusal.
TEST_P(StoreContract, SingleRecordFindsGiveTheKeptRecordWholeOrNotFound) {
  using R = KeptRecords;
  using M = const google::protobuf::Message&;
  // The return type written on each kept lambda matters: a deduced one would copy the record, and
  // the Message reference that FindCase gives out would then refer to a temporary.
  // FindDeviceConfig has no kept id, as configurations come in through another call; its success
  // is tested with those.
  const std::vector<FindCase> cases = {
      {"FindDevice", "device", "dev-1", [](const R& r) -> M { return r.devices[0]; },
       finder(&Stub::FindDevice, &storepb::FindDeviceResponse::device)},
      {"FindChassis", "chassis", "ch-1", [](const R& r) -> M { return r.chassis[0]; },
       finder(&Stub::FindChassis, &storepb::FindChassisResponse::chassis)},
      {"FindHat", "hat", "hat-1", [](const R& r) -> M { return r.hats[0]; },
       finder(&Stub::FindHat, &storepb::FindHatResponse::hat)},
      {"FindSubscription", "subscription", "sub-1", [](const R& r) -> M { return r.subscriptions[0]; },
       finder(&Stub::FindSubscription, &storepb::FindSubscriptionResponse::subscription)},
      {"FindLambdaTriggerType", "lambda trigger type", "tt-1", [](const R& r) -> M { return r.triggerTypes[0]; },
       finder(&Stub::FindLambdaTriggerType, &storepb::FindLambdaTriggerTypeResponse::lambda_trigger_type)},
      {"FindServiceInstance", "service instance", "si-2", [](const R& r) -> M { return r.serviceInstances[1]; },
       finder(&Stub::FindServiceInstance, &storepb::FindServiceInstanceResponse::service_instance)},
      {"FindEndpoint", "endpoint", "ep-0", [](const R& r) -> M { return r.endpoints[0]; },
       finder(&Stub::FindEndpoint, &storepb::FindEndpointResponse::endpoint)},
      {"FindDeviceConfig", "device config", std::nullopt, nullptr,
       finder(&Stub::FindDeviceConfig, &storepb::FindDeviceConfigResponse::device_config)},
  };
  const KeptRecords records = keptRecords();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    if (c.keptId) {
      const auto [status, found] = c.find(stub(), *c.keptId);
      ASSERT_TRUE(status.ok()) << status.error_message();
      const auto& expected = c.kept(records);
      // New() makes an empty message of the expected record's own type, which the answer is
      // decoded into. The encoded strings are not compared directly, because the order of map
      // entries in an encoding is not fixed and equal records could differ in their bytes.
      std::unique_ptr<google::protobuf::Message> decoded(expected.New());
      ASSERT_TRUE(decoded->ParseFromString(found));
      EXPECT_TRUE(MessageDifferencer::Equals(*decoded, expected)) << decoded->DebugString();
    }
    // The empty id is asked for like any other unknown one and has to be refused in the same way,
    // not answered with a default record.
    for (const std::string id : {"nope", ""}) {
      const auto [missing, nothing] = c.find(stub(), id);
      EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND) << "id \"" << id << "\"";
      // The id is put in unchanged, so for the device find the empty one gives "device  not
      // found", with two spaces.
      EXPECT_EQ(missing.error_message(), c.kind + " " + id + " not found");
      EXPECT_EQ(nothing, "");
    }
  }
  // Noop has no record to compare, so being answered with OK is all that is asked of it.
  const auto [noop, unused] = call(stub(), &Stub::Noop, storepb::NoopRequest());
  EXPECT_TRUE(noop.ok()) << noop.error_message();
}

// Checks both which lambdas are selected and that each comes back whole, since a search could drop
// fields that the single-record finds of a Store keep.
TEST_P(StoreContract, FindLambdasSelectsByTriggerTypeInTheOrderKept) {
  struct Case {
    std::string name;
    // Without a value the request has no filter at all; with an empty LambdaFilter it has one
    // without criteria. Both have to give every lambda.
    std::optional<storepb::LambdaFilter> filter;
    std::vector<std::string> ids;
  };
  const auto byTriggerType = [](const std::string& id) {
    storepb::LambdaFilter filter;
    filter.set_trigger_type_id(id);
    return filter;
  };
  // The last case sets the criterion to an empty string. That is a criterion present, so it
  // selects the lambdas whose trigger type is empty, of which there are none; a Store that takes
  // empty for absent would answer with all three.
  const std::vector<Case> cases = {
      {"no filter", std::nullopt, {"lam-1", "lam-2", "lam-3"}},
      {"an empty filter", storepb::LambdaFilter(), {"lam-1", "lam-2", "lam-3"}},
      {"tt-1", byTriggerType("tt-1"), {"lam-1", "lam-3"}},
      {"tt-2", byTriggerType("tt-2"), {"lam-2"}},
      {"an unknown trigger type", byTriggerType("tt-9"), {}},
      {"the empty trigger type", byTriggerType(""), {}},
  };
  const KeptRecords records = keptRecords();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storepb::FindLambdasRequest request;
    // Calling mutable_filter marks the filter as present even when what is assigned to it is
    // empty, which keeps the first two cases apart.
    if (c.filter) *request.mutable_filter() = *c.filter;
    const auto [status, response] = call(stub(), &Stub::FindLambdas, request);
    ASSERT_TRUE(status.ok()) << status.error_message();
    std::vector<std::string> ids;
    for (const auto& lambda : response.lambdas()) {
      ids.push_back(lambda.id());
      const auto kept = std::find_if(records.lambdas.begin(), records.lambdas.end(),
                                     [&](const auto& record) { return record.id() == lambda.id(); });
      // Has to stop the test here, because the next line dereferences kept.
      ASSERT_NE(kept, records.lambdas.end());
      EXPECT_TRUE(MessageDifferencer::Equals(lambda, *kept)) << lambda.DebugString();
    }
    // Comparing the vectors checks the order and the number of records as well, so a lambda
    // answered twice fails too.
    EXPECT_EQ(ids, c.ids);
  }
}

// Device ids are a list in the record, so the criterion has to match any entry of it: si-2, with
// dev-1 and dev-2, belongs in both answers.
TEST_P(StoreContract, FindServiceInstancesSelectsByDeviceInTheOrderKept) {
  struct Case {
    std::optional<std::string> deviceId;
    std::vector<std::string> ids;
  };
  // An empty device id and no device id are different questions: the first matches no record, the
  // second leaves out the filter and gives all three.
  const std::vector<Case> cases = {
      {"dev-1", {"si-1", "si-2"}},
      {"dev-2", {"si-2", "si-3"}},
      {"dev-3", {}},
      {"", {}},
      {std::nullopt, {"si-1", "si-2", "si-3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deviceId.value_or("no device"));
    storepb::FindServiceInstancesRequest request;
    if (c.deviceId) request.mutable_filter()->set_device_id(*c.deviceId);
    const auto [status, response] = call(stub(), &Stub::FindServiceInstances, request);
    ASSERT_TRUE(status.ok()) << status.error_message();
    std::vector<std::string> ids;
    for (const auto& instance : response.service_instances()) ids.push_back(instance.id());
    EXPECT_EQ(ids, c.ids);
  }
}

// A search by a criterion the Stores do not search by: answering as if it
// were absent would give records the caller did not ask for.
TEST_P(StoreContract, CriteriaNotSearchedByAreRefusedRatherThanIgnored) {
  // Each case is reduced to a function that gives only the status, so searches with different
  // request types fit in one table.
  struct Case {
    std::string name;
    std::function<grpc::Status(Stub&)> search;
  };
  const auto lambdasBy = [](std::function<void(storepb::LambdaFilter&)> set) {
    // The setter is captured by value because the function returned here outlives the parameter it
    // came from.
    return [set](Stub& stub) {
      storepb::FindLambdasRequest request;
      set(*request.mutable_filter());
      return call(stub, &Stub::FindLambdas, request).first;
    };
  };
  const auto instancesBy = [](std::function<void(storepb::ServiceInstanceFilter&)> set) {
    return [set](Stub& stub) {
      storepb::FindServiceInstancesRequest request;
      // Starts from a criterion the Stores do search by. A Store that acts on the device id and
      // overlooks the second criterion would answer OK and fail the test.
      request.mutable_filter()->set_device_id("dev-1");
      set(*request.mutable_filter());
      return call(stub, &Stub::FindServiceInstances, request).first;
    };
  };
  const auto filesByIdsAnd = [](std::function<void(storepb::FileInfoFilter&)> set) {
    return [set](Stub& stub) {
      storepb::FindFileInfosRequest request;
      // Ids alone are a valid search, so it is the criterion added next to them that has to cause
      // the refusal.
      request.mutable_filter()->add_ids("file-1");
      set(*request.mutable_filter());
      return findFiles(stub, request).first;
    };
  };
  // Some cases set a criterion to its zero value: an empty owner team, deleted as false, a length
  // of 0. They are present all the same, so a Store has to test for presence and not for a value
  // other than zero.
  const std::vector<Case> cases = {
      {"lambdas by name", lambdasBy([](auto& f) { f.set_name("x"); })},
      {"lambdas by owner team", lambdasBy([](auto& f) { f.set_owner_team_id(""); })},
      {"lambdas by owner account", lambdasBy([](auto& f) { f.set_owner_account_id("acc"); })},
      {"lambdas by service", lambdasBy([](auto& f) { f.set_service_id("svc"); })},
      {"lambdas by owner account or teams",
       lambdasBy([](auto& f) { f.mutable_owner_account_id_or_one_of_owner_team_ids()->set_account_id("acc"); })},
      {"lambdas by trigger type and name", lambdasBy([](auto& f) {
         // A criterion that is searched by does not make up for one that is not: the pair has to
         // be refused as a whole.
         f.set_trigger_type_id("tt-1");
         f.set_name("x");
       })},
      {"service instances by creator", instancesBy([](auto& f) { f.set_created_by_account_id("acc"); })},
      {"service instances by plan", instancesBy([](auto& f) { f.set_plan_id("p"); })},
      {"service instances by service", instancesBy([](auto& f) { f.set_service_id("svc"); })},
      {"service instances by service tag", instancesBy([](auto& f) { f.set_service_tag("t"); })},
      {"service instances by owner account", instancesBy([](auto& f) { f.set_owner_account_id("acc"); })},
      {"service instances by deletion", instancesBy([](auto& f) { f.set_deleted(false); })},
      {"files by ids and name", filesByIdsAnd([](auto& f) { f.set_filename("a.lua"); })},
      {"files by ids and digest", filesByIdsAnd([](auto& f) { f.set_hash(util::md5Digest("")); })},
      {"files by ids and length", filesByIdsAnd([](auto& f) { f.set_length(0); })},
  };
  // With this file kept, the name, the digest of nothing and the length 0 in the file cases each
  // describe a real record. The refusal therefore has to come from combining them with ids.
  uploadWhole(stub(), "a.lua", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.search(stub()).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
}

// Reads a record, changes two of its fields and sends it back whole, then checks that the answer,
// the single find and the searches all show the new state.
TEST_P(StoreContract, UpdateServiceInstanceKeepsTheRecordSentInItsPlace) {
  storepb::FindServiceInstanceRequest find;
  find.set_id("si-2");
  const auto [found, current] = call(stub(), &Stub::FindServiceInstance, find);
  ASSERT_TRUE(found.ok()) << found.error_message();
  storepb::UpdateServiceInstanceRequest update;
  *update.mutable_service_instance() = current.service_instance();
  update.mutable_service_instance()->set_dashboard_url("http://dash/si-2");
  // Takes si-2 off dev-1 and leaves it on dev-2, so one search by device has to lose it and the
  // other has to keep it.
  update.mutable_service_instance()->clear_device_ids();
  update.mutable_service_instance()->add_device_ids("dev-2");

  const auto [updated, answer] = call(stub(), &Stub::UpdateServiceInstance, update);
  ASSERT_TRUE(updated.ok()) << updated.error_message();
  EXPECT_TRUE(MessageDifferencer::Equals(answer.service_instance(), update.service_instance()));
  // Asks again with the same request as before, to see what was kept and not just what the update
  // answered.
  const auto [again, stored] = call(stub(), &Stub::FindServiceInstance, find);
  EXPECT_TRUE(MessageDifferencer::Equals(stored.service_instance(), update.service_instance()));

  // The search by device follows the new device_ids; the record keeps its place.
  const auto idsOf = [&](std::optional<std::string> deviceId) {
    storepb::FindServiceInstancesRequest request;
    if (deviceId) request.mutable_filter()->set_device_id(*deviceId);
    const auto [status, response] = call(stub(), &Stub::FindServiceInstances, request);
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::vector<std::string> ids;
    for (const auto& instance : response.service_instances()) ids.push_back(instance.id());
    return ids;
  };
  // Before the update this search gave si-1 and si-2. A Store that still goes by the old device
  // ids would give both here.
  EXPECT_EQ(idsOf("dev-1"), std::vector<std::string>{"si-1"});
  EXPECT_EQ(idsOf("dev-2"), (std::vector<std::string>{"si-2", "si-3"}));
  // si-2 stays between its neighbours. A Store that removes the old record and appends the new one
  // would answer si-1, si-3, si-2.
  EXPECT_EQ(idsOf(std::nullopt), (std::vector<std::string>{"si-1", "si-2", "si-3"}));

  // An update of an unknown id is refused and must not create the record, which the last search
  // confirms by giving the same three ids as before.
  update.mutable_service_instance()->set_id("nope");
  const auto [missing, nothing] = call(stub(), &Stub::UpdateServiceInstance, update);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error_message(), "service instance nope not found");
  EXPECT_EQ(idsOf(std::nullopt), (std::vector<std::string>{"si-1", "si-2", "si-3"}));
}

// Creates one endpoint, tries to create over it and over one kept from the start, and then checks
// that both are still as they were first kept.
TEST_P(StoreContract, CreateEndpointKeepsTheFirstRecordOfAnId) {
  storepb::CreateEndpointRequest create;
  *create.mutable_endpoint() =
      fromJson<storepb::Endpoint>(R"({"id": "ep-1", "name": "web", "description": "", "ownerServiceInstanceId": "si-1",
                                     "supportedProtocolSchemes": ["http"], "uds": {"path": "/run/web.sock"},
                                     "deviceId": "dev-1", "serviceInstanceId": "si-1"})");
  const auto [created, answer] = call(stub(), &Stub::CreateEndpoint, create);
  ASSERT_TRUE(created.ok()) << created.error_message();
  EXPECT_TRUE(MessageDifferencer::Equals(answer.endpoint(), create.endpoint()));

  // ep-1 was created by the call above, while ep-0 came with the sample records; both have to
  // count as existing.
  for (const std::string id : {"ep-1", "ep-0"}) {
    SCOPED_TRACE(id);
    // Works on a copy, so that create stays as it was sent and can be compared with the stored
    // record further down.
    storepb::CreateEndpointRequest second = create;
    second.mutable_endpoint()->set_id(id);
    // The changed name is what would show if the refused record had replaced the kept one.
    second.mutable_endpoint()->set_name("other");
    const auto [refused, nothing] = call(stub(), &Stub::CreateEndpoint, second);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::ALREADY_EXISTS);
    EXPECT_EQ(refused.error_message(), "endpoint " + id + " exists");
  }

  storepb::FindEndpointRequest find;
  find.set_id("ep-1");
  const auto [found, stored] = call(stub(), &Stub::FindEndpoint, find);
  ASSERT_TRUE(found.ok()) << found.error_message();
  EXPECT_TRUE(MessageDifferencer::Equals(stored.endpoint(), create.endpoint()));
  find.set_id("ep-0");
  const auto [foundFirst, first] = call(stub(), &Stub::FindEndpoint, find);
  // The attempt above carried the name "other", so "ssh" shows that the sample record was left
  // alone.
  EXPECT_EQ(first.endpoint().name(), "ssh");
}

// Fills a string with the letters a to w over and over: index 22 is w and index 23 is a again. The
// period of 23 divides neither 1000000 nor 70000, so a piece does not simply repeat the one
// before: the byte at index 1000000 is g, as 1000000 % 23 is 6.
std::string bytes(std::size_t size) {
  std::string contents(size, '\0');
  for (std::size_t i = 0; i < size; ++i) contents[i] = static_cast<char>('a' + i % 23);
  return contents;
}

// Cuts known contents into pieces, uploads them, and looks the new record up twice: by name,
// digest and length together, and by its id.
TEST_P(StoreContract, AnUploadInAnyPiecesBecomesANewRecordFoundAgainByNameDigestAndLength) {
  struct Case {
    std::string filename;
    std::vector<std::size_t> pieces;  // the sizes of the chunk messages, in order
  };
  const std::vector<Case> cases = {
      {"empty.lua", {0}},
      {"one-byte.txt", {1}},
      {"one-chunk.bin", {1000000}},
      {"two-chunks.bin", {1000000, 1}},
      {"odd-pieces.bin", {3, 0, 70000, 1}},
  };
  // Collects the ids over all cases, as they share one Store and no two uploads may get the same
  // id.
  std::set<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    std::size_t size = 0;
    for (auto piece : c.pieces) size += piece;
    const std::string contents = bytes(size);
    Sent sent{header(c.filename, size), {}};
    sent.header->set_id("chosen-by-the-client");  // the Store gives the id
    // Walks through the contents piece by piece. For the sizes 3, 0, 70000, 1 the pieces start at
    // 0, 3, 3 and 70003. For an empty file substr(0, 0) is still valid and gives one empty chunk.
    std::size_t offset = 0;
    for (auto piece : c.pieces) {
      sent.pieces.push_back(contents.substr(offset, piece));
      offset += piece;
    }
    const auto [status, info] = upload(stub(), sent);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_NE(info.id(), "");
    EXPECT_NE(info.id(), "chosen-by-the-client");
    EXPECT_TRUE(ids.insert(info.id()).second) << "id given twice: " << info.id();
    EXPECT_EQ(info.filename(), c.filename);
    EXPECT_EQ(info.size(), size);
    EXPECT_TRUE(info.has_created_at());

    storepb::FileInfoFilter filter;
    filter.set_filename(c.filename);
    // The digest is taken over the whole contents, so the record is found only if the Store's
    // digest covers all pieces in the order sent, not a single one of them.
    filter.set_hash(util::md5Digest(contents));
    filter.set_length(static_cast<std::uint32_t>(size));
    EXPECT_EQ(fileIds(stub(), filter), std::vector<std::string>{info.id()});
    storepb::FileInfoFilter byId;
    byId.add_ids(info.id());
    storepb::FindFileInfosRequest request;
    *request.mutable_filter() = byId;
    const auto [found, response] = call(stub(), &Stub::FindFileInfos, request);
    // Stops the test unless there is exactly one record, since reading file_infos(0) from an empty
    // list is not allowed.
    ASSERT_EQ(response.file_infos_size(), 1);
    // Compares with the record the upload answered, creation time included, so the Store has to
    // keep what it said it kept.
    EXPECT_TRUE(MessageDifferencer::Equals(response.file_infos(0), info)) << response.file_infos(0).DebugString();
  }
}

// Keeps five files that overlap in name, contents and length, so that each criterion alone selects
// a different set and leaving one out, or adding one, changes the answer.
TEST_P(StoreContract, FindFileInfosAppliesEveryCriterionGivenAndOnlyThose) {
  const std::string x = "x-contents";
  const std::string y = "y-contents";  // as long as x
  const std::string first = uploadWhole(stub(), "a.lua", x);
  const std::string otherContents = uploadWhole(stub(), "a.lua", y);
  const std::string otherName = uploadWhole(stub(), "b.lua", x);
  const std::string empty = uploadWhole(stub(), "a.lua", "");
  const std::string again = uploadWhole(stub(), "a.lua", x);  // kept once more, as another record

  struct Case {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> contents;  // its MD5 digest is the criterion
    std::optional<std::uint32_t> length;
    std::vector<std::string> ids;
  };
  // Both contents are 10 bytes long, so length alone cannot tell them apart; the case with another
  // length asks for 11.
  const auto len = static_cast<std::uint32_t>(x.size());
  // The cases named "another" each change one criterion of the first case, and that alone has to
  // empty the answer. For name and length, b.lua falls out by its name and the empty file by its
  // length, which leaves the other three files named a.lua.
  const std::vector<Case> cases = {
      {"name, digest and length", "a.lua", x, len, {first, again}},
      {"another name", "c.lua", x, len, {}},
      {"another digest", "a.lua", "z-contents", len, {}},
      {"another length", "a.lua", x, len + 1, {}},
      {"the empty name", "", x, len, {}},
      {"the empty contents", "a.lua", "", 0, {empty}},
      {"name only", "a.lua", std::nullopt, std::nullopt, {first, otherContents, empty, again}},
      {"digest only", std::nullopt, x, std::nullopt, {first, otherName, again}},
      {"length only", std::nullopt, std::nullopt, len, {first, otherContents, otherName, again}},
      {"name and length", "a.lua", std::nullopt, len, {first, otherContents, again}},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, {first, otherContents, otherName, empty, again}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storepb::FileInfoFilter filter;
    // Each criterion is set only where the case has a value, and an empty name or a length of 0 is
    // a value. So the case with the empty name finds nothing, where a missing name would leave
    // files of any name in.
    if (c.filename) filter.set_filename(*c.filename);
    if (c.contents) filter.set_hash(util::md5Digest(*c.contents));
    if (c.length) filter.set_length(*c.length);
    EXPECT_EQ(fileIds(stub(), filter), c.ids);
  }

  // By ids: in the order asked, unknown ids left out.
  storepb::FileInfoFilter byIds;
  // "nope" is wrapped in a string because the entries of a braced list in a range-for need one
  // common type. The file kept third is asked for before the one kept first, so an answer in the
  // order kept would fail.
  for (const auto& id : {otherName, std::string("nope"), first}) byIds.add_ids(id);
  EXPECT_EQ(fileIds(stub(), byIds), (std::vector<std::string>{otherName, first}));
  // No filter at all is the empty filter.
  const auto [status, all] = findFiles(stub(), storepb::FindFileInfosRequest());
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(all, (std::vector<std::string>{first, otherContents, otherName, empty, again}));
}

// Runs all the malformed uploads against one Store and then lists its files once, so a record left
// behind by any of them shows up at the end.
TEST_P(StoreContract, MalformedUploadsAreRefusedAndKeepNothing) {
  struct Case {
    std::string name;
    Sent sent;
  };
  // The first case sends 2 and 3 bytes against an announced 4, so neither piece is too long by
  // itself and only their sum gives it away. The second sends 5 of 6 bytes, which can be noticed
  // only at the end of the stream.
  const std::vector<Case> cases = {
      {"more bytes than announced", {header("a.lua", 4), {"12", "345"}}},
      {"fewer bytes than announced", {header("a.lua", 6), {"12345"}}},
      {"no chunk for announced bytes", {header("a.lua", 1), {}}},
      {"no file record first", {std::nullopt, {"12345"}}},
      {"no message at all", {std::nullopt, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status, info] = upload(stub(), c.sent);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << status.error_message();
    EXPECT_EQ(info.id(), "");
  }
  // An empty filter gives every file, and the fixture keeps none of its own, so the list has to be
  // empty.
  EXPECT_EQ(fileIds(stub(), storepb::FileInfoFilter()), std::vector<std::string>{});
}

// Keeps one configuration, then sends variants of it and checks for each whether it is taken as
// the same one or kept as another.
TEST_P(StoreContract, AConfigurationIsKeptOnceByTheHashOfItsContent) {
  // Gives the whole response, because the tests need the hash as well as the configuration. It
  // reports a refusal but does not stop the test.
  const auto createOrFind = [&](const storepb::DeviceConfig& config) {
    storepb::CreateOrFindDeviceConfigRequest request;
    *request.mutable_device_config() = config;
    const auto [status, response] = call(stub(), &Stub::CreateOrFindDeviceConfig, request);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  };
  const auto original = corvane::testing::sampleStoreConfig({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  const auto kept = createOrFind(original);
  ASSERT_NE(kept.device_config().id(), "");
  // The hash is the digest's 16 raw bytes, not its 32 hexadecimal digits.
  EXPECT_EQ(kept.hash_md5().size(), 16u);
  EXPECT_EQ(kept.hash_md5(), confighash::deviceConfigHash(original));
  // The kept configuration may differ from the one sent in its id and nothing else, so the
  // expected one is the original with the new id filled in.
  storepb::DeviceConfig expected = original;
  expected.set_id(kept.device_config().id());
  EXPECT_TRUE(MessageDifferencer::Equals(kept.device_config(), expected)) << kept.device_config().DebugString();

  struct Case {
    std::string name;
    storepb::DeviceConfig config;
    // Whether the variant has to be taken for the configuration kept first, and so get its id and
    // hash.
    bool equal;
  };
  // Each variant below is a copy of the original changed in one place, so a failing case points at
  // the part of the content that was hashed wrongly.
  auto withOwnId = original;
  withOwnId.set_id("chosen-by-the-client");
  auto withoutTag = original;
  withoutTag.clear_tags();
  auto withBlinkingLed = original;
  withBlinkingLed.set_indicator_led(storepb::RILED_Blinking);
  const std::vector<Case> cases = {
      {"the same again", original, true},
      {"an id of its own", withOwnId, true},
      {"map entries added in another order", corvane::testing::sampleStoreConfig({{"c", "3"}, {"a", "1"}, {"b", "2"}}), true},
      {"a map entry fewer", corvane::testing::sampleStoreConfig({{"a", "1"}, {"b", "2"}}), false},
      {"a tag fewer", withoutTag, false},
      {"an optional field present at its zero value", withBlinkingLed, false},
  };
  // Holds the ids of the variants that differ. They have to differ from each other as well, not
  // only from the first configuration.
  std::set<std::string> otherIds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = createOrFind(c.config);
    // For the variant with its own id this hash also has to equal the first one, checked below, so
    // the id cannot be part of what is hashed.
    EXPECT_EQ(answer.hash_md5(), confighash::deviceConfigHash(c.config));
    if (c.equal) {
      EXPECT_EQ(answer.device_config().id(), kept.device_config().id());
      EXPECT_EQ(answer.hash_md5(), kept.hash_md5());
    } else {
      EXPECT_NE(answer.device_config().id(), kept.device_config().id());
      EXPECT_NE(answer.hash_md5(), kept.hash_md5());
      EXPECT_TRUE(otherIds.insert(answer.device_config().id()).second) << answer.device_config().id();
      // Kept once: asking again gives the same.
      EXPECT_EQ(createOrFind(c.config).device_config().id(), answer.device_config().id());
    }
  }

  // Asked after all the variants, so it also shows that none of them, the one with the client's id
  // included, has changed the configuration kept first.
  storepb::FindDeviceConfigRequest find;
  find.set_id(kept.device_config().id());
  const auto [found, byId] = call(stub(), &Stub::FindDeviceConfig, find);
  ASSERT_TRUE(found.ok()) << found.error_message();
  EXPECT_TRUE(MessageDifferencer::Equals(byId.device_config(), expected)) << byId.device_config().DebugString();
  EXPECT_EQ(byId.hash_md5(), kept.hash_md5());
}

// Runs every test of the suite against each Store listed; a further Store is held to the same
// rules by adding its name and maker here. The name becomes part of the test's name, so it has to
// be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, StoreContract,
                         ::testing::Values(StoreKind{"ScriptableStore", &scriptableStore},
                                           StoreKind{"DevelopmentStore", &developmentStore}),
                         [](const ::testing::TestParamInfo<StoreKind>& store) { return store.param.name; });

}  // namespace
}  // namespace corvane::storecontract
