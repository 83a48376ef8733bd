/*
 * Gives each test its own server, client and database, as GoogleTest builds a new fixture object
 * for every test. The constructor opens the record store, service, server and stub in that order,
 * then writes the seed straight into the record store without going through gRPC. Tests send
 * requests through the helpers or reach into the record store directly. Reopening rebuilds the
 * same chain on the same file without seeding again, so what is found afterwards came from disk.
 */
#pragma once

// The development Store's service on loopback over a SQLite file in a
// temporary folder, seeded with records of every kind, and called through a
// real gRPC client.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dev_store/dev_store_service.h"
#include "dev_store/record_store.h"
#include "dev_store/seed.h"
#include "testing/dev_peer_port.h"
#include "fakes/loopback_server.h"
#include "testing/log_capture.h"
#include "testing/proto_json.h"

namespace corvane::devstore {

using testing::fromJson;

// Records of every kind, with optional fields present at their zero value,
// oneof members, maps and time stamps, so that a round trip shows any loss.
constexpr const char* kSeed = R"json({
  "devices": [
    {"id": "dev-1", "agentId": "", "chassisId": "ch-1", "hatId": "hat-1", "name": "bench rig",
     "tagIds": ["t1", "t2"], "macAddrByInterface": {"eth0": "aa:bb", "wlan0": "cc:dd"},
     "ownerTeamId": "team-1", "tainted": false, "indicatorLed": "RILED_Blinking",
     "createdAt": "2024-05-06T07:08:09.123456789Z", "configId": ""},
    {"id": "dev-2", "name": "spare"}
  ],
  "chassis": [{"id": "ch-1", "name": "rack", "depthMm": 0, "deviceIds": ["dev-1"], "ownerAccountId": "acc-1"}],
  "hats": [{"id": "hat-1", "deviceId": "dev-1", "hatTypeId": "ht-1"}],
  "subscriptions": [{"id": "sub-1", "captureIntervalMillis": 15000, "metricFamilyRegex": "^node_"}],
  "lambdaTriggerTypes": [{"id": "tt-1", "name": "boot", "script": "", "runsAtDevices": true}],
  "lambdas": [
    {"id": "lam-1", "triggerTypeId": "tt-1", "script": "a", "runAt": {"allDevices": true}},
    {"id": "lam-2", "triggerTypeId": "tt-2", "script": "b", "runAt": {"devicesWithTagIds": true, "tagIds": ["t1"]}},
    {"id": "lam-3", "triggerTypeId": "tt-1", "script": "c", "fileInfoIds": ["f-1"]}
  ],
  "serviceInstances": [
    {"id": "si-1", "serviceId": "svc", "deviceIds": ["dev-1"], "privateMetadata": {"token": "x"}},
    {"id": "si-2", "serviceId": "svc", "deviceIds": ["dev-1", "dev-2"], "metadata": {"b": "2", "a": "1"},
     "dashboardUrl": ""},
    {"id": "si-3", "serviceId": "svc", "deviceIds": ["dev-2"]}
  ],
  "endpoints": [{"id": "ep-0", "name": "ssh", "tcp": {"port": 22}, "deviceId": "dev-1"}]
})json";

class DevStoreTest : public ::testing::Test {
 protected:
  DevStoreTest() {
    open();
    // The seed is parsed from the constant above; the path is only handed along with it, and no
    // file is written there.
    auto seed = parseSeed(kSeed, dir_.file("seed.json"));
    EXPECT_TRUE(seed.ok()) << seed.error().message();
    EXPECT_TRUE(applySeed(*records_, *seed).ok());
  }

  // Each object is built from the one before it, so the order is fixed. The function returns void
  // because ASSERT macros need that.
  void open() {
    auto records = RecordStore::open(dir_.file("store.db"));
    ASSERT_TRUE(records.ok()) << records.error().message();
    records_ = std::move(*records);
    service_ = std::make_unique<DevStoreService>(*records_, logs_.logger());
    server_ = std::make_unique<fakes::LoopbackServer>(std::vector<grpc::Service*>{service_.get()});
    stub_ = storepb::Store::NewStub(server_->channel());
  }

  // Closes everything and opens the same database file again.
  void reopen() {
    // Taken down from the client inwards, so that the server is gone before the service it calls,
    // and the service before its records. The record store has to be released before open() uses
    // the same file again.
    stub_.reset();
    server_.reset();
    service_.reset();
    records_.reset();
    open();
  }

  // Callers name Request and Response; the type of the method pointer is deduced. When a call
  // fails, the status tells why and the response should not be relied on.
  template <typename Request, typename Response, typename Call>
  std::pair<grpc::Status, Response> call(Call method, const Request& request) {
    grpc::ClientContext context;
    Response response;
    const grpc::Status status = ((*stub_).*method)(&context, request, &response);
    return {status, response};
  }

  // The announced size is separate from the contents, so a test can make the two disagree, or
  // leave out the header message altogether.
  std::pair<grpc::Status, storepb::FileInfo> upload(const std::string& filename, const std::string& contents,
                                                    std::uint32_t announcedSize, bool withHeader = true) {
    grpc::ClientContext context;
    storepb::StreamUploadedFileResponse response;
    auto writer = stub_->StreamUploadedFile(&context, &response);
    storepb::StreamUploadedFileRequest message;
    if (withHeader) {
      message.mutable_file_info()->set_filename(filename);
      message.mutable_file_info()->set_size(announcedSize);
      writer->Write(message);
    }
    std::size_t offset = 0;
    // Sends pieces of at most 1000000 bytes, below gRPC's default limit of 4 MB for a received
    // message: 2500000 bytes go as 1000000, 1000000 and 500000. The loop runs at least once, so
    // empty contents still send one empty chunk.
    do {
      storepb::StreamUploadedFileRequest chunk;
      chunk.set_chunk(contents.substr(offset, 1000000));
      writer->Write(chunk);
      offset += 1000000;
    } while (offset < contents.size());
    // Tells the server that no more chunks follow; without it a server reading to the end of the
    // stream would wait on, and Finish with it.
    writer->WritesDone();
    // Finish fills in the response, so it must run first. Braces guarantee evaluation from left to
    // right, which a plain function call would not.
    return {writer->Finish(), response.file_info()};
  }

  // Keeps the ids in the order of the answer, so tests can check sorting as well as filtering.
  std::vector<std::string> fileIds(const storepb::FileInfoFilter& filter) {
    storepb::FindFileInfosRequest request;
    *request.mutable_filter() = filter;
    auto [status, response] =
        call<storepb::FindFileInfosRequest, storepb::FindFileInfosResponse>(&storepb::Store::Stub::FindFileInfos, request);
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::vector<std::string> ids;
    for (const auto& info : response.file_infos()) ids.push_back(info.id());
    return ids;
  }

  // Members are destroyed from the last to the first, which gives the same order as reopen():
  // stub, server, service, records. The log and the folder go last because the others use them.
  devpeer::testing::TempDir dir_;
  corvane::testing::LogCapture logs_;
  std::unique_ptr<RecordStore> records_;
  std::unique_ptr<DevStoreService> service_;
  std::unique_ptr<fakes::LoopbackServer> server_;
  std::unique_ptr<storepb::Store::Stub> stub_;
};

}  // namespace corvane::devstore
