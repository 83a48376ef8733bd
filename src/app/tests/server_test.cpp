// The built server end to end: real gRPC and curl clients through its front
// door, the fake Store on loopback, and a real redis-server.
#include <grpcpp/create_channel.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>

#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "corvane/store/v1/device_ops.pb.h"
#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "app/grpc_server.h"
#include "testing/child_process.h"
#include "testing/raw_grpc.h"
#include "testing/redis_server.h"
#include "testing/running_server.h"

namespace corvane::app {
namespace {

using ::testing::HasSubstr;
namespace storepb = corvane::store::v1;
namespace reconfigpb = corvane::reconfig::v1;

using testing::RunningServer;

std::string curl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-s", "-S", "--max-time", "20"};
  all.insert(all.end(), args.begin(), args.end());
  return testing::runProcess("curl", all).out;
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    storepb::Subscription subscription;
    subscription.set_id("c1l3s8en8s3p9tqkiotg");
    store.putSubscription(subscription);
    storepb::Device device;
    device.set_id("dev-1");
    store.putDevice(device);
  }

  std::map<std::string, std::string> env() const {
    return {{"STORE_URL", "http://" + peers.address()}, {"REDIS_URL", redis.url()}, {"TZ", "UTC"}};
  }

  fakes::FakeStore store;
  fakes::LoopbackServer peers{{&store}};
  testing::RedisServer redis;
};

TEST_F(ServerTest, ServesReconfigThroughTheFrontAndStopsOnInterrupt) {
  RunningServer server(env(), {"--port", "0", "--trace"});
  ASSERT_NE(server.port(), 0) << "port 0 shows the port the system chose";
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server.port()), grpc::InsecureChannelCredentials());
  auto client = reconfigpb::Reconfig::NewStub(channel);

  {  // Noop with prior knowledge.
    grpc::ClientContext context;
    reconfigpb::NoopResponse response;
    ASSERT_TRUE(client->Noop(&context, reconfigpb::NoopRequest(), &response).ok());
  }
  {  // ReconfigureDevice: the caller's deadline reaches the Store; the agent's channel hears of it.
    testing::RedisSubscriber subscriber(redis.connect(), {"d:tunnelOutbox:dev-1"});
    grpc::ClientContext context;
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(30);
    context.set_deadline(deadline);
    reconfigpb::ReconfigureDeviceRequest request;
    request.set_device_id("dev-1");
    reconfigpb::ReconfigureDeviceResponse response;
    const grpc::Status status = client->ReconfigureDevice(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(response.device_was_reconfigured());
    EXPECT_EQ(response.device_config_id(), "config-1");
    EXPECT_EQ(subscriber.next(), (testing::ReceivedMessage{"d:tunnelOutbox:dev-1",
                                                           R"({"configChangedEvent":{"configId":"config-1"}})"}));
    const auto calls = store.calls();
    ASSERT_GT(calls.size(), 1u);
    const auto& findDevice = calls[1];  // calls[0] is the start-up Noop
    EXPECT_EQ(findDevice.method, "FindDevice");
    ASSERT_TRUE(findDevice.deadline.has_value());
    EXPECT_LT(std::chrono::abs(*findDevice.deadline - deadline), std::chrono::seconds(2));
  }

  // Noop over an h2c upgrade, with a request body; then what the router refuses.
  // An empty gRPC message: the 5-byte prefix (not compressed, length 0).
  const std::string frameFile = ::testing::TempDir() + "/empty-grpc-message";
  std::ofstream(frameFile, std::ios::binary) << std::string(5, '\0');
  const std::string upgraded = curl({"--http2", "-X", "POST", "-H", "content-type: application/grpc", "-H",
                                     "te: trailers", "--data-binary", "@" + frameFile, "-D", "-", "-o", "/dev/null",
                                     server.url("/corvane.reconfig.v1.Reconfig/Noop")});
  EXPECT_THAT(upgraded, HasSubstr("HTTP/1.1 101 Switching Protocols"));
  EXPECT_THAT(upgraded, HasSubstr("HTTP/2 200"));
  EXPECT_THAT(upgraded, HasSubstr("grpc-status: 0"));
  for (const std::string path : {"/other", "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"}) {
    EXPECT_EQ(curl({"--http2-prior-knowledge", "-w", "%{http_code}", server.url(path)}), "404 page not found\n404")
        << path;
  }
  EXPECT_EQ(curl({"-X", "POST", "-w", "%{http_code}", server.url("/corvane.reconfig.v1.Reconfig/Noop")}),
            "gRPC requires HTTP/2\n400");

  server.process().sendSignal(SIGINT);
  const auto result = server.process().wait();
  EXPECT_EQ(result.exitCode, 0);
  // Without DRAIN_TIMEOUT the process ends at once, waiting for no call.
  const std::string tail = result.err.substr(result.err.find("level=trace msg=\"Shutdown()\""));
  EXPECT_THAT(tail, ::testing::MatchesRegex(
                        "level=trace msg=\"Shutdown\\(\\)\" component=ReconfigGrpcServer\n"
                        "time=\"[^\"]+\" level=info msg=\"HTTP2 endpoint shutdown\"\n"
                        "time=\"[^\"]+\" level=info msg=\"Shutting down\"\n(.*Failed serving http2 connections.*\n)?"));
}

TEST_F(ServerTest, AnswersReflectionUpgradesForNghttpAndLimitsMessages) {
  RunningServer server(env());
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server.port()), grpc::InsecureChannelCredentials());

  const auto answers = testing::askReflection(channel, "corvane.reconfig.v1.Reconfig");
  ASSERT_TRUE(answers) << "the reflection stream failed";
  EXPECT_THAT(answers->services,
              ::testing::UnorderedElementsAre("corvane.reconfig.v1.Reconfig", "corvane.fleet.v1.Fleet", "grpc.health.v1.Health",
                                              "grpc.reflection.v1alpha.ServerReflection",
                                              "grpc.reflection.v1.ServerReflection"));
  EXPECT_EQ(answers->fileName, "corvane/reconfig/v1/reconfig_service.proto");
  EXPECT_THAT(answers->methodsOfFirstService, ::testing::ElementsAre("Noop", "ReconfigureDevice"));

  // nghttp upgrades with "OPTIONS *" (no route: 404) and sends the call on a later stream.
  const std::string frameFile = ::testing::TempDir() + "/empty-grpc-message-nghttp";
  std::ofstream(frameFile, std::ios::binary) << std::string(5, '\0');
  const auto nghttp = testing::runProcess(
      "nghttp", {"-u", "-v", "-t", "60", "-d", frameFile, "-H", "content-type: application/grpc", "-H",
                 "te: trailers", server.url("/corvane.reconfig.v1.Reconfig/Noop")});
  EXPECT_EQ(nghttp.exitCode, 0) << nghttp.err;
  EXPECT_THAT(nghttp.out, HasSubstr("HTTP Upgrade success"));
  EXPECT_THAT(nghttp.out, HasSubstr("recv (stream_id=1) :status: 404"));
  // (std::regex: the answer's body puts NUL bytes into the output.)
  EXPECT_TRUE(std::regex_search(nghttp.out, std::regex("recv \\(stream_id=[1-9][0-9]*\\) grpc-status: 0")))
      << nghttp.out;

  const struct {
    std::size_t size;
    grpc::StatusCode code;
  } sizes[] = {
      {static_cast<std::size_t>(app::kMaxGrpcMessageBytes), grpc::StatusCode::OK},
      {static_cast<std::size_t>(app::kMaxGrpcMessageBytes) + 1, grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  for (const auto& c : sizes) {
    const grpc::Status status =
        testing::rawUnary(channel, "/corvane.reconfig.v1.Reconfig/Noop", testing::messageOfSize(c.size));
    EXPECT_EQ(status.error_code(), c.code) << c.size << ": " << status.error_message();
  }
}

// The fake Store, whose FindDevice calls wait until the test lets them answer.
class HeldFindDevice final : public storepb::Store::Service {
 public:
  explicit HeldFindDevice(fakes::FakeStore& store) : store_(store) {}

  // Waits until a FindDevice call is held (true) or the time is up.
  bool waitForHeldCall(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return held_ > 0; });
  }

  // Lets the held calls, and all later ones, answer.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  grpc::Status FindDevice(grpc::ServerContext* context, const storepb::FindDeviceRequest* request,
                          storepb::FindDeviceResponse* response) override {
    {
      std::unique_lock lock(mutex_);
      ++held_;
      changed_.notify_all();
      // Bounded, so that a test that never releases fails instead of hanging.
      if (!changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; })) {
        return grpc::Status(grpc::StatusCode::ABORTED, "never released");
      }
    }
    return store_.FindDevice(context, request, response);
  }

#define CORVANE_PASS_TO_STORE(Method)                                                                    \
  grpc::Status Method(grpc::ServerContext* context, const storepb::Method##Request* request,              \
                      storepb::Method##Response* response) override {                                     \
    return store_.Method(context, request, response);                                                   \
  }
  CORVANE_PASS_TO_STORE(Noop)
  CORVANE_PASS_TO_STORE(FindDeviceConfig)
  CORVANE_PASS_TO_STORE(CreateOrFindDeviceConfig)
  CORVANE_PASS_TO_STORE(FindChassis)
  CORVANE_PASS_TO_STORE(FindSubscription)
  CORVANE_PASS_TO_STORE(FindHat)
  CORVANE_PASS_TO_STORE(FindLambdas)
  CORVANE_PASS_TO_STORE(FindLambdaTriggerType)
  CORVANE_PASS_TO_STORE(FindServiceInstances)
  CORVANE_PASS_TO_STORE(FindServiceInstance)
  CORVANE_PASS_TO_STORE(UpdateServiceInstance)
  CORVANE_PASS_TO_STORE(FindEndpoint)
  CORVANE_PASS_TO_STORE(CreateEndpoint)
  CORVANE_PASS_TO_STORE(FindFileInfos)
#undef CORVANE_PASS_TO_STORE

  grpc::Status StreamUploadedFile(grpc::ServerContext* context,
                                  grpc::ServerReader<storepb::StreamUploadedFileRequest>* reader,
                                  storepb::StreamUploadedFileResponse* response) override {
    return store_.StreamUploadedFile(context, reader, response);
  }

 private:
  fakes::FakeStore& store_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
};

// With DRAIN_TIMEOUT, a stop lets the calls under way finish first.
TEST_F(ServerTest, InterruptLetsACallInFlightFinishThenEndsWithADrainTime) {
  HeldFindDevice held(store);
  fakes::LoopbackServer heldPeers{{&held}};
  RunningServer server({{"STORE_URL", "http://" + heldPeers.address()},
                        {"REDIS_URL", redis.url()},
                        {"DRAIN_TIMEOUT", "20"},
                        {"TZ", "UTC"}});
  auto client = reconfigpb::Reconfig::NewStub(server.channel());
  reconfigpb::ReconfigureDeviceResponse response;
  std::future<grpc::Status> call = std::async(std::launch::async, [&] {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    reconfigpb::ReconfigureDeviceRequest request;
    request.set_device_id("dev-1");
    return client->ReconfigureDevice(&context, request, &response);
  });
  ASSERT_TRUE(held.waitForHeldCall(std::chrono::seconds(30)));

  server.process().sendSignal(SIGINT);
  ASSERT_TRUE(server.process().waitForStderr("Draining HTTP2 connections", std::chrono::seconds(30)));
  held.release();
  const grpc::Status status = call.get();
  EXPECT_TRUE(status.ok()) << status.error_code() << ": " << status.error_message();
  EXPECT_TRUE(response.device_was_reconfigured());
  EXPECT_EQ(response.device_config_id(), "config-1");

  const auto result = server.process().wait();
  EXPECT_EQ(result.exitCode, 0);
  const std::size_t draining = result.err.find("level=info msg=\"Draining HTTP2 connections\"\n");
  ASSERT_NE(draining, std::string::npos) << result.err;
  EXPECT_THAT(result.err.substr(draining),
              ::testing::MatchesRegex("level=info msg=\"Draining HTTP2 connections\"\n"
                                      "(.*\n)*"
                                      "time=\"[^\"]+\" level=info msg=\"HTTP2 endpoint shutdown\"\n"
                                      "time=\"[^\"]+\" level=info msg=\"Shutting down\"\n"));
  EXPECT_THAT(result.err, ::testing::Not(HasSubstr("still open")));
}

TEST_F(ServerTest, SigtermEndsTheProcessWithoutShutdownLines) {
  RunningServer server(env());
  server.process().sendSignal(SIGTERM);
  const auto result = server.process().wait();
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_THAT(result.err, ::testing::Not(HasSubstr("Shutting down")));
}

// The CPUs each thread of a process may run on, as /proc lists them.
std::vector<std::string> threadCpuLists(pid_t pid) {
  std::vector<std::string> lists;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Cpus_allowed_list:", 0) == 0) lists.push_back(line.substr(line.find_first_not_of(" \t", 18)));
    }
  }
  return lists;
}

// The lowest-numbered CPU this process may run on.
int firstAllowedCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) return cpu;
  }
  return 0;
}

TEST_F(ServerTest, CpuAffinityKeepsEveryThreadOnTheCpusListed) {
  const std::string cpu = std::to_string(firstAllowedCpu());
  auto withCpus = env();
  withCpus["CPU_AFFINITY"] = cpu;
  RunningServer server(withCpus);
  auto client = reconfigpb::Reconfig::NewStub(server.channel());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  reconfigpb::ReconfigureDeviceRequest request;
  request.set_device_id("dev-1");
  reconfigpb::ReconfigureDeviceResponse response;
  const grpc::Status status = client->ReconfigureDevice(&context, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(response.device_was_reconfigured());

  // The front's, gRPC's and the announcement's threads among them.
  const std::vector<std::string> lists = threadCpuLists(server.process().pid());
  EXPECT_GE(lists.size(), 8u);
  EXPECT_THAT(lists, ::testing::Each(cpu));
}

TEST_F(ServerTest, StartUpFailuresAreFatal) {
  const int busyPort = redis.port();  // a port certainly in use
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string line;  // the fatal line without its time
  };
  const std::string storeUrl = "http://" + peers.address();
  const Case cases[] = {
      {{}, {}, "level=fatal msg=\"No Store URL provided\""},
      {{{"STORE_URL", "127.0.0.1:1"}},
       {},
       "level=fatal msg=\"Malformed Store URL\" "
       "error=\"store-url is not a valid URL: it has no scheme, and its first path segment holds a colon (write "
       "scheme://host:port)\""},
      {{{"STORE_URL", "localhost:1"}}, {}, "level=fatal msg=\"Could not ping to verify connect\" error=\"UNKNOWN: "},
      {{{"STORE_URL", "http://u:secret@127.0.0.1:1"}},
       {},
       "level=fatal msg=\"Could not ping to verify connect\" error=\"UNAVAILABLE: "},
      {{{"STORE_URL", storeUrl}, {"LAMBDA_URL", "http://[::1"}},
       {},
       "level=fatal msg=\"Malformed Lambda URL\" error=\"lambda-url is not a valid URL: its host opens an IPv6 "
       "literal with \\\"[\\\" but has no \\\"]\\\"\""},
      {{{"STORE_URL", storeUrl}, {"REDIS_URL", "memcached://127.0.0.1:1"}},
       {},
       "level=fatal msg=\"Failed creating Redis connect options from URL\" error="},
      {{{"STORE_URL", storeUrl}, {"REDIS_URL", ""}, {"OPENREDIS_URL", "redis://127.0.0.1:1"}},
       {},
       "level=fatal msg=\"Failed connecting to Redis\" error=\"cannot connect to 127.0.0.1:1: connection refused\""},
      {{{"STORE_URL", storeUrl}}, {"--port", std::to_string(busyPort)}, "level=fatal msg=\"Failed listening\""},
      {{{"STORE_URL", storeUrl}, {"CPU_AFFINITY", "1-0"}},
       {},
       "level=fatal msg=\"Malformed CPU_AFFINITY\" error=\"\\\"1-0\\\" is not a list of CPUs such as 0 or 0,2 or "
       "1-3: a range ends below its start\""},
      {{{"STORE_URL", storeUrl}, {"CPU_AFFINITY", "1000"}},
       {},
       "level=fatal msg=\"Failed keeping the server on CPU_AFFINITY\" error=\"none of the CPUs listed is one this "
       "process may run on\""},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    env["TZ"] = "UTC";
    std::vector<std::string> args = c.args.empty() ? std::vector<std::string>{"--port", "0"} : c.args;
    const auto result = testing::runProcess(SERVER_BINARY, args, env);
    EXPECT_EQ(result.exitCode, 1) << c.line;
    EXPECT_THAT(result.err, HasSubstr(c.line));
    EXPECT_THAT(result.err, ::testing::Not(HasSubstr("secret")));
    EXPECT_THAT(result.err, ::testing::Not(HasSubstr("Corvane Device Reconfig Server started")));
  }
}

}  // namespace
}  // namespace corvane::app
