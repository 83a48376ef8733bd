#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "fakes/fake_lambda.h"
#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "reconfig/reconfig_grpc_server.h"
#include "reconfig/tests/counting_reconfig_stats.h"
#include "testing/log_capture.h"

namespace corvane::reconfig::testing {

// A Redis client that keeps what it is asked to publish.
class RecordingRedis final : public redis::RedisClient {
 public:
  struct Message {
    std::string channel;
    std::string payload;
    bool operator==(const Message&) const = default;
  };

  Status ping(const CallContext&) override { return {}; }
  Status publish(const CallContext&, std::string_view channel, std::string_view message) override {
    std::lock_guard lock(mutex_);
    published_.push_back({std::string(channel), std::string(message)});
    if (failure_) return *failure_;
    return {};
  }
  Result<redis::Reply> command(const CallContext&, std::vector<std::string>) override {
    return Error::local("not supported");
  }

  void failWith(Error error) { failure_ = std::move(error); }
  std::vector<Message> published() const {
    std::lock_guard lock(mutex_);
    return published_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Message> published_;
  std::optional<Error> failure_;
};

// Which optional peers the engine gets.
struct Peers {
  bool lambda = true;
  bool redis = true;
  // Another Redis client than the recording one (when `redis`).
  std::shared_ptr<redis::RedisClient> redisClient = nullptr;
};

// The engine served on loopback, with a fake Store and Lambda service behind
// it, a recording Redis, a captured log, and its counts. Records are seeded per
// test; the default subscription is always there.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() { seedDefaults(); }

  // Builds the engine and its front; call after seeding when Peers differ.
  void start(Peers peers = {}) {
    storeStub_ = storepb::Store::NewStub(peerServer_.channel());
    std::shared_ptr<lambdapb::Lambda::StubInterface> lambdaStub;
    if (peers.lambda) lambdaStub = lambdapb::Lambda::NewStub(peerServer_.channel());
    if (peers.redis) redis_ = std::make_shared<RecordingRedis>();
    std::shared_ptr<redis::RedisClient> redis = redis_;
    if (peers.redis && peers.redisClient) redis = peers.redisClient;
    engine_ = std::make_unique<ReconfigGrpcServer>(CallContext::background(), lambdaStub, redis, storeStub_,
                                                   capture_.logger(), &stats_);
    front_ = std::make_unique<fakes::LoopbackServer>(std::vector<grpc::Service*>{engine_.get()});
    client_ = reconfigpb::Reconfig::NewStub(front_->channel());
  }

  struct Answer {
    grpc::Status status;
    reconfigpb::ReconfigureDeviceResponse response;
  };
  Answer reconfigure(const std::string& deviceId,
                     std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt) {
    if (!engine_) start();
    grpc::ClientContext context;
    if (deadline) context.set_deadline(*deadline);
    reconfigpb::ReconfigureDeviceRequest request;
    request.set_device_id(deviceId);
    Answer answer;
    answer.status = client_->ReconfigureDevice(&context, request, &answer.response);
    return answer;
  }

  void seedDefaults() { store_.putSubscription(defaultSubscription()); }

 public:
  static storepb::Subscription defaultSubscription() {
    storepb::Subscription subscription;
    subscription.set_id(std::string(kDefaultSubscriptionId));
    subscription.set_capture_interval_millis(60000);
    subscription.set_metric_family_regex("^node_");
    return subscription;
  }

  static storepb::Device device(const std::string& id) {
    storepb::Device record;
    record.set_id(id);
    record.set_agent_id("agent-" + id);
    return record;
  }


 protected:
  // A device-reconfiguration lambda that answers with `answer` (absent: no event_json).
  void reconfigLambda(const std::string& id, fakes::FakeLambda::Handler handler) {
    storepb::Lambda record;
    record.set_id(id);
    record.set_name(id);
    record.set_trigger_type_id(std::string(kDeviceReconfigTriggerTypeId));
    store_.addLambda(record);
    lambda_.setHandler(id, std::move(handler));
  }

  // The log lines whose message begins "Failed", in order.
  std::vector<std::string> failureLines() const { return capture_.linesWith("msg=\"Failed"); }

  fakes::FakeStore store_;
  fakes::FakeLambda lambda_;
  fakes::LoopbackServer peerServer_{{&store_, &lambda_}};
  corvane::testing::LogCapture capture_;
  CountingReconfigStats stats_;
  std::shared_ptr<storepb::Store::StubInterface> storeStub_;
  std::shared_ptr<RecordingRedis> redis_;
  std::unique_ptr<ReconfigGrpcServer> engine_;
  std::unique_ptr<fakes::LoopbackServer> front_;
  std::unique_ptr<reconfigpb::Reconfig::Stub> client_;
};

}  // namespace corvane::reconfig::testing
