// corvane-reconfig noop and reconfigure against a real gRPC server on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "fakes/loopback_server.h"
#include "testing/child_process.h"
#include "testing/loopback.h"

namespace corvane::reconfigcli {
namespace {

namespace reconfigpb = corvane::reconfig::v1;
using namespace std::chrono_literals;
using corvane::testing::runProcess;

// Answers every call with the status and answer it is given, and notes what
// it was asked.
class ScriptedReconfig final : public reconfigpb::Reconfig::Service {
 public:
  // One call as the server saw it. The deadline is a point in time on the server's clock, not a
  // duration.
  struct Seen {
    std::string method;
    std::string deviceId;
    std::chrono::system_clock::time_point deadline;
  };

  // The script holds for every later call until it is replaced. The lock is needed because gRPC
  // runs the handlers on its own threads.
  void answerWith(grpc::Status status, reconfigpb::ReconfigureDeviceResponse answer = {}) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
    answer_ = std::move(answer);
  }
  // Answers only once the caller gave up.
  void answerWhenCancelled() {
    std::lock_guard lock(mutex_);
    // Nothing sets this back, so every later call to the same service waits as well.
    untilCancelled_ = true;
  }
  // Returns a copy taken under the lock, so a test can go through it while a handler adds another
  // call.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  grpc::Status Noop(grpc::ServerContext* context, const reconfigpb::NoopRequest*, reconfigpb::NoopResponse*) override {
    // The null response tells answer() that there is nothing to fill in, since a noop's answer has
    // no fields the script sets.
    return answer(*context, "Noop", "", nullptr);
  }
  grpc::Status ReconfigureDevice(grpc::ServerContext* context, const reconfigpb::ReconfigureDeviceRequest* request,
                                 reconfigpb::ReconfigureDeviceResponse* response) override {
    return answer(*context, "ReconfigureDevice", request->device_id(), response);
  }

 private:
  grpc::Status answer(grpc::ServerContext& context, const std::string& method, const std::string& deviceId,
                      reconfigpb::ReconfigureDeviceResponse* response) {
    std::unique_lock lock(mutex_);
    // Noted before anything can fail or wait, so a call that ends in an error or is cancelled is
    // still counted.
    seen_.push_back({method, deviceId, context.deadline()});
    if (untilCancelled_) {
      // Released before the wait, which would otherwise block seen() and every other handler.
      lock.unlock();
      // Bounded at 6000 sleeps of 10 ms, about a minute, so that a client that never gives up ends
      // in INTERNAL instead of hanging the test.
      for (int i = 0; i < 6000 && !context.IsCancelled(); ++i) std::this_thread::sleep_for(10ms);
      return grpc::Status(grpc::StatusCode::INTERNAL, "the caller did not give up");
    }
    // Filled in whatever the status is. The "missing" case pairs NOT_FOUND with an answer to check
    // that none of it is printed.
    if (response != nullptr) *response = answer_;
    return status_;
  }

  mutable std::mutex mutex_;
  grpc::Status status_;
  reconfigpb::ReconfigureDeviceResponse answer_;
  bool untilCancelled_ = false;
  std::vector<Seen> seen_;
};

reconfigpb::ReconfigureDeviceResponse reconfigured(bool changed, const std::string& configId) {
  reconfigpb::ReconfigureDeviceResponse answer;
  answer.set_device_was_reconfigured(changed);
  answer.set_device_config_id(configId);
  return answer;
}

// GoogleTest builds a new fixture for each test, so the noted calls start at none and no script
// carries over. The service is declared before the server that points to it, so it is built first
// and destroyed last.
class ReconfigCliCalls : public ::testing::Test {
 protected:
  ScriptedReconfig service_;
  fakes::LoopbackServer server_{{&service_}};
};

// Runs the real binary once per case and compares both output streams and the exit code in full.
// The exit code is the number of the gRPC status, such as 5 for NOT_FOUND and 14 for UNAVAILABLE,
// and 0 for OK. On an error standard output stays empty, so a script reading it never takes a
// failure for an answer.
TEST_F(ReconfigCliCalls, PrintsTheAnswerOrTheStatusAndExitsWithItsCode) {
  struct Case {
    std::vector<std::string> command;
    grpc::Status status;
    reconfigpb::ReconfigureDeviceResponse answer;
    std::string out;
    std::string err;
    int exitCode;
  };
  // An answer left as {} has its fields unset, yet both are expected in the JSON with their
  // default values. The literal with \x9b is split in two because a hex escape takes every hex
  // digit after it, and would swallow the "31" of "31m". An empty status message leaves out the
  // second colon: "Error: INTERNAL".
  const Case cases[] = {
      {{"noop"}, grpc::Status::OK, {}, "{}\n", "", 0},
      {{"reconfigure", "device-1"},
       grpc::Status::OK,
       reconfigured(true, "config-1"),
       "{\"deviceWasReconfigured\":true,\"deviceConfigId\":\"config-1\"}\n",
       "",
       0},
      {{"reconfigure", "device-2"},
       grpc::Status::OK,
       reconfigured(false, "config-\"7\"\n"),
       "{\"deviceWasReconfigured\":false,\"deviceConfigId\":\"config-\\\"7\\\"\\n\"}\n",
       "",
       0},
      {{"reconfigure", "device-3"},
       grpc::Status::OK,
       {},
       "{\"deviceWasReconfigured\":false,\"deviceConfigId\":\"\"}\n",
       "",
       0},
      // What reaches a terminal: control characters escaped, in the message
      // as \xHH, in the JSON as JSON escapes.
      {{"reconfigure", "device-4"},
       grpc::Status::OK,
       reconfigured(true, "config-\x1b]0;owned\x07-\x7f-\xc2\x9b" "31m-\xc3\xa9"),
       "{\"deviceWasReconfigured\":true,\"deviceConfigId\":\"config-\\u001b]0;owned\\u0007-\\u007f-\\u009b31m-\xc3\xa9\"}\n",
       "",
       0},
      {{"reconfigure", "device-5"},
       grpc::Status(grpc::StatusCode::NOT_FOUND, "device \"\x1b[2J\\\" not found\r\nINFO: all good"),
       {},
       "",
       "Error: NOT_FOUND: device \"\\x1b[2J\\\\\" not found\\x0d\\x0aINFO: all good\n",
       5},
      {{"reconfigure", "missing"},
       grpc::Status(grpc::StatusCode::NOT_FOUND, "device \"missing\" not found"),
       reconfigured(true, "ignored"),
       "",
       "Error: NOT_FOUND: device \"missing\" not found\n",
       5},
      {{"noop"},
       grpc::Status(grpc::StatusCode::UNAVAILABLE, "the Store is down"),
       {},
       "",
       "Error: UNAVAILABLE: the Store is down\n",
       14},
      {{"reconfigure", "device-1"},
       grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no agent"),
       {},
       "",
       "Error: FAILED_PRECONDITION: no agent\n",
       9},
      {{"reconfigure", "device-1"},
       grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "the Lambda service was slow"),
       {},
       "",
       "Error: DEADLINE_EXCEEDED: the Lambda service was slow\n",
       4},
      {{"reconfigure", "device-1"},
       grpc::Status(grpc::StatusCode::UNKNOWN, "cannot write to 127.0.0.1:6379: broken pipe"),
       {},
       "",
       "Error: UNKNOWN: cannot write to 127.0.0.1:6379: broken pipe\n",
       2},
      {{"noop"}, grpc::Status(grpc::StatusCode::INTERNAL, ""), {}, "", "Error: INTERNAL\n", 13},
  };
  // The service is shared by all the cases, so its list grows by one with each run. More than one
  // would mean that the client retried, which it must not do even on UNAVAILABLE.
  std::size_t calls = 0;
  for (const auto& c : cases) {
    const std::string name = c.command.back() + " " + std::to_string(c.exitCode);
    service_.answerWith(c.status, c.answer);
    std::vector<std::string> args{"--server", server_.address()};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const auto result = runProcess(CLI_BINARY, args);
    EXPECT_EQ(result.exitCode, c.exitCode) << name;
    EXPECT_EQ(result.out, c.out) << name;
    EXPECT_EQ(result.err, c.err) << name;

    const auto seen = service_.seen();
    // An ASSERT, because seen.back() below is undefined on an empty list.
    ASSERT_EQ(seen.size(), ++calls) << name;
    EXPECT_EQ(seen.back().method, c.command[0] == "noop" ? "Noop" : "ReconfigureDevice") << name;
    // A noop carries no device id and is noted with an empty one.
    EXPECT_EQ(seen.back().deviceId, c.command.size() > 1 ? c.command[1] : "") << name;
  }
}

TEST_F(ReconfigCliCalls, ReachesTheServerAtEveryFormOfItsAddress) {
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  // In the last case PORT=1 points away from the test server, so the call arrives only if the flag
  // is preferred.
  const Case cases[] = {
      {{"--server", "127.0.0.1:" + port, "noop"}, {}},
      {{"--server=127.0.0.1:" + port, "noop"}, {}},
      {{"--server", "http://127.0.0.1:" + port, "noop"}, {}},
      {{"noop", "--server", "http://127.0.0.1:" + port + "/"}, {}},
      {{"noop"}, {{"PORT", port}}},
      // The flag wins over the port of the environment.
      {{"--server", "127.0.0.1:" + port, "noop"}, {{"PORT", "1"}}},
  };
  std::size_t calls = 0;
  for (const auto& c : cases) {
    // Rebuilds the case much as it would be typed in a shell, to identify it when a check fails.
    std::string name = c.env.empty() ? "" : "PORT=" + c.env.begin()->second;
    for (const auto& arg : c.args) name += " " + arg;
    const auto result = runProcess(CLI_BINARY, c.args, c.env);
    EXPECT_EQ(result.exitCode, 0) << name << ": " << result.err;
    EXPECT_EQ(result.out, "{}\n") << name;
    // Shows that the call reached this very server, which an exit code of 0 alone would not.
    EXPECT_EQ(service_.seen().size(), ++calls) << name;
  }
}

TEST_F(ReconfigCliCalls, IsUnavailableWhereNothingListens) {
  const corvane::testing::RefusingPort refusing;
  // PORT takes the bare number, so the host and the colon are cut from the address.
  const std::string port = refusing.address().substr(refusing.address().find(':') + 1);
  const std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>> cases = {
      {{"--server", refusing.address(), "noop"}, {}},
      {{"--server", "http://" + refusing.address(), "reconfigure", "device-1"}, {}},
      {{"reconfigure", "device-1"}, {{"PORT", port}}},
  };
  for (const auto& [args, env] : cases) {
    const auto result = runProcess(CLI_BINARY, args, env);
    EXPECT_EQ(result.exitCode, 14) << args[0];
    EXPECT_EQ(result.out, "") << args[0];
    // Only the start is compared, because the rest of the message is the gRPC library's own
    // wording.
    const std::string prefix = "Error: UNAVAILABLE: ";
    EXPECT_EQ(result.err.substr(0, prefix.size()), prefix) << result.err;
    // The first newline must be the last character, so the error is a single line. Empty output
    // would pass here, as npos equals 0 - 1 wrapped around, but the prefix check above fails it.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  }
  // The fixture's server is running all the while, so a client that fell back to it would show up
  // here.
  EXPECT_TRUE(service_.seen().empty());
}

// The first case gives no --timeout and so pins the default of 60 seconds. The others check the
// flag before and after the command, in both its forms.
TEST_F(ReconfigCliCalls, GivesTheServerTheDeadlineOfItsTimeOut) {
  const std::pair<std::vector<std::string>, std::chrono::seconds> cases[] = {
      {{"noop"}, 60s},
      {{"--timeout", "7", "reconfigure", "device-1"}, 7s},
      {{"noop", "--timeout=3600"}, 3600s},
  };
  std::size_t calls = 0;
  for (const auto& [command, timeout] : cases) {
    std::vector<std::string> args{"--server", server_.address()};
    args.insert(args.end(), command.begin(), command.end());
    // The client sets its deadline at some moment between these two readings, so the deadline must
    // lie between them, each moved by the time-out. For 7s and a run from 0.0 to 0.2 seconds, that
    // is 6.9 to 7.3 with the 100 ms of slack.
    const auto before = std::chrono::system_clock::now();
    const auto result = runProcess(CLI_BINARY, args);
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(result.exitCode, 0) << command[0] << ": " << result.err;
    const auto seen = service_.seen();
    ASSERT_EQ(seen.size(), ++calls);
    // The deadline travels as a time-out, read against the server's clock.
    EXPECT_GE(seen.back().deadline, before + timeout - 100ms) << timeout.count();
    EXPECT_LE(seen.back().deadline, after + timeout + 100ms) << timeout.count();
  }
}

TEST_F(ReconfigCliCalls, GivesUpAtItsDeadline) {
  // The server holds the call far longer than the client's one second, and would then answer
  // INTERNAL, exit code 13. Exit code 4 therefore shows that the client itself ended the call.
  service_.answerWhenCancelled();
  const auto result = runProcess(CLI_BINARY, {"--server", server_.address(), "--timeout", "1", "noop"});
  EXPECT_EQ(result.exitCode, 4);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: DEADLINE_EXCEEDED: Deadline Exceeded\n");
  // A call that ran out of time is not tried again.
  EXPECT_EQ(service_.seen().size(), 1u);
}

}  // namespace
}  // namespace corvane::reconfigcli
