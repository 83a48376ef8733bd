// Passwords in the peers' URLs never reach a log line or an alert e-mail,
// whatever characters they hold: the built server at trace level, started
// well and started with every URL malformed, with a real SMTP server taking
// the alerts.
#include <grpcpp/create_channel.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "corvane/store/v1/device_ops.pb.h"
#include "fakes/fake_lambda.h"
#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "testing/smtp_test_server.h"
#include "testing/child_process.h"
#include "testing/redis_server.h"

namespace corvane::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace reconfigpb = corvane::reconfig::v1;

// Passwords holding what ends or breaks the user information of a URL.
struct Password {
  std::string raw;
  std::string escaped;  // as written in a well-formed URL
};
const Password kPasswords[] = {
    {"Pw#Hash9", "Pw%23Hash9"}, {"Pw?Ask9", "Pw%3FAsk9"},   {"Pw/Slash9", "Pw%2FSlash9"},
    {"Pw@At9", "Pw%40At9"},     {"Pw:Colon9", "Pw:Colon9"}, {"Pw%Pct9", "Pw%25Pct9"},
};

// Everything the password could show as in a text: raw, escaped, and the
// pieces around each character that ends a URL's user information.
std::vector<std::string> tellTales(const Password& password) {
  std::vector<std::string> out = {password.raw, password.escaped};
  const auto cut = password.raw.find_first_of("#?/@:%");
  out.push_back(password.raw.substr(0, cut));
  out.push_back(password.raw.substr(cut + 1));
  return out;
}

void expectNoPassword(const std::string& text, const Password& password, const std::string& what) {
  for (const std::string& tale : tellTales(password)) {
    EXPECT_THAT(text, Not(HasSubstr(tale))) << what << " shows \"" << tale << "\" of " << password.raw;
  }
}

// Whether the password, written unescaped, breaks the URL that holds it ("@"
// and ":" do not: the user information ends at its last "@" and the user
// name at its first ":").
bool isMalforming(const Password& password) { return password.raw.find_first_of("#?/%") != std::string::npos; }

std::string allMail(const smtp::testing::Received& received) {
  std::string out;
  for (const auto& message : received.messages) out += message.content + "\n";
  return out;
}

// The port of a server that has written its listening line.
std::string portOf(const testing::ChildProcess& server) {
  std::smatch port;
  const std::string err = server.stderrSoFar();
  if (!std::regex_search(err, port, std::regex("Listening for gRPC via http2 on port (\\d+)"))) return "";
  return port[1].str();
}

// Interrupts a server once it serves: a Noop answered shows that it is past
// start-up, where an interrupt still has its default effect.
void interruptWhenServing(testing::ChildProcess& server) {
  ASSERT_TRUE(server.waitForStderr("Using settings", std::chrono::seconds(30))) << server.stderrSoFar();
  auto client = reconfigpb::Reconfig::NewStub(
      grpc::CreateChannel("127.0.0.1:" + portOf(server), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  reconfigpb::NoopResponse response;
  ASSERT_TRUE(client->Noop(&context, reconfigpb::NoopRequest(), &response).ok());
  server.sendSignal(SIGINT);
}

class SecretsTest : public ::testing::Test {
 protected:
  fakes::FakeStore store;
  fakes::FakeLambda lambda;
  fakes::LoopbackServer peers{{&store, &lambda}};
};

TEST_F(SecretsTest, AServerThatStartsShowsNoPasswordInItsLinesOrAlerts) {
  for (const Password& password : kPasswords) {
    testing::RedisServer redis({.password = password.raw});
    smtp::testing::SmtpTestServer mail({.user = "ops", .password = password.raw});
    const std::string at = "@" + peers.address();
    const std::map<std::string, std::string> env = {
        {"STORE_URL", "http://storeuser:" + password.escaped + at + "/v1?x=1"},
        {"LAMBDA_URL", "http://lambdauser:" + password.escaped + at},
        {"REDIS_URL", "redis://:" + password.escaped + "@127.0.0.1:" + std::to_string(redis.port()) + "/0"},
        {"SMTP_URL", "smtp://ops:" + password.escaped + "@" + mail.address()},
        {"EMAIL_DOMAIN", "corvane.test"},
        {"TZ", "UTC"}};
    testing::ChildProcess server(SERVER_BINARY, {"--port", "0", "--trace"}, env);
    ASSERT_TRUE(server.waitForStderr("Corvane Device Reconfig Server started", std::chrono::seconds(30)))
        << server.stderrSoFar();
    ASSERT_TRUE(server.waitForStderr("Using settings", std::chrono::seconds(10))) << server.stderrSoFar();

    // An unknown device: an error line, so an alert e-mail.
    auto client = reconfigpb::Reconfig::NewStub(
        grpc::CreateChannel("127.0.0.1:" + portOf(server), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    reconfigpb::ReconfigureDeviceRequest request;
    request.set_device_id("dev-missing");
    reconfigpb::ReconfigureDeviceResponse response;
    EXPECT_EQ(client->ReconfigureDevice(&context, request, &response).error_code(), grpc::StatusCode::NOT_FOUND);
    const auto received = mail.waitForSessions(1);
    ASSERT_EQ(received.messages.size(), 1u) << server.stderrSoFar();
    EXPECT_THAT(received.messages[0].content, HasSubstr("Failed looking up device"));

    server.sendSignal(SIGINT);
    const auto result = server.wait();
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("store-url:http://storeuser:xxxxx" + at + "/v1?x=1"));
    EXPECT_THAT(result.err, HasSubstr("smtp-url:smtp://ops:xxxxx@" + mail.address()));
    EXPECT_THAT(result.err, HasSubstr("Attached to Store at http://storeuser:xxxxx" + at + "/v1?x=1"));
    EXPECT_THAT(result.err, HasSubstr("Attached to lambda service at http://lambdauser:xxxxx" + at));
    expectNoPassword(result.err, password, "the log");
    expectNoPassword(allMail(received), password, "the alert");
  }
}

TEST_F(SecretsTest, MalformedUrlsAreNamedWithoutQuotingThem) {
  struct Case {
    std::string variable;
    std::string url;  // "PW" stands for the password, written unescaped
    std::string line;
  };
  const std::string storeUrl = "http://" + peers.address();
  const Case cases[] = {
      {"STORE_URL", "http://storeuser:PW@127.0.0.1:1",
       "level=fatal msg=\"Malformed Store URL\" error=\"store-url is not a valid URL: "},
      {"LAMBDA_URL", "http://lambdauser:PW@127.0.0.1:1",
       "level=fatal msg=\"Malformed Lambda URL\" error=\"lambda-url is not a valid URL: "},
      {"REDIS_URL", "redis://:PW@127.0.0.1:1/0", "msg=\"Malformed "},
      {"SMTP_URL", "smtp://ops:PW@127.0.0.1:1",
       "level=error msg=\"Malformed SMTP_URL is being ignored\" error=\"smtp-url is not a valid URL: "},
  };
  // The alert mailbox that takes the fatal lines, through the SendGrid relay
  // setting so that the SMTP URL itself can be the malformed one.
  smtp::testing::SmtpTestServer mail({.user = "relayuser", .password = "relaypass"});
  int mailed = 0;
  for (const Password& password : kPasswords) {
    if (!isMalforming(password)) continue;
    for (const Case& c : cases) {
      std::map<std::string, std::string> env = {{"STORE_URL", storeUrl},
                                                {"SENDGRID_USERNAME", "relayuser"},
                                                {"SENDGRID_PASSWORD", "relaypass"},
                                                {"SENDGRID_RELAY", mail.address()},
                                                {"EMAIL_DOMAIN", "corvane.test"},
                                                {"TZ", "UTC"}};
      if (c.variable == "SMTP_URL") {
        env.erase("SENDGRID_USERNAME");
        env.erase("SENDGRID_PASSWORD");
      }
      env[c.variable] = std::regex_replace(c.url, std::regex("PW"), password.raw);
      testing::ChildProcess server(SERVER_BINARY, {"--port", "0", "--trace"}, env);
      if (c.variable == "SMTP_URL") interruptWhenServing(server);
      const auto result = server.wait();
      EXPECT_THAT(result.err, HasSubstr(c.line)) << password.raw;
      EXPECT_EQ(result.exitCode, c.variable == "SMTP_URL" ? 0 : 1) << result.err;
      expectNoPassword(result.err, password, c.variable + "'s lines");
      if (c.variable != "SMTP_URL") ++mailed;
    }
  }
  const auto received = mail.waitForSessions(mailed);
  EXPECT_EQ(received.messages.size(), static_cast<std::size_t>(mailed));
  const std::string mails = allMail(received);
  EXPECT_THAT(mails, HasSubstr("Malformed Store URL"));
  for (const Password& password : kPasswords) {
    if (isMalforming(password)) expectNoPassword(mails, password, "the alerts");
  }
}

TEST_F(SecretsTest, AOneLetterPasswordLeavesEveryTextIntact) {
  // The settings listing masks it; the error texts around it stay letter for letter.
  const std::map<std::string, std::string> env = {
      {"STORE_URL", "http://u:s@" + peers.address()}, {"SMTP_URL", "smtp://u:s@127.0.0.1:1"}, {"TZ", "UTC"}};
  testing::ChildProcess server(SERVER_BINARY, {"--port", "0", "--trace"}, env);
  interruptWhenServing(server);
  const auto result = server.wait();
  EXPECT_THAT(result.err, HasSubstr("smtp-url:smtp://u:xxxxx@127.0.0.1:1 store-url:http://u:xxxxx@"));
  EXPECT_THAT(result.err, HasSubstr("msg=\"Attached to Store at http://u:xxxxx@" + peers.address() + "\""));
  EXPECT_THAT(result.err, HasSubstr("msg=\"Shutting down\""));
}

TEST_F(SecretsTest, KeepsServingWhenItsStandardErrorIsClosed) {
  testing::ChildProcess server(SERVER_BINARY, {"--port", "0", "--trace"},
                               {{"STORE_URL", "http://" + peers.address()}, {"TZ", "UTC"}});
  ASSERT_TRUE(server.waitForStderr("Corvane Device Reconfig Server started", std::chrono::seconds(30)));
  const std::string port = portOf(server);
  server.closeStderr();  // the log collector goes away
  auto client = reconfigpb::Reconfig::NewStub(
      grpc::CreateChannel("127.0.0.1:" + port, grpc::InsecureChannelCredentials()));
  for (int call = 0; call < 3; ++call) {  // each call logs "Noop()" at trace level
    grpc::ClientContext context;
    reconfigpb::NoopResponse response;
    const grpc::Status status = client->Noop(&context, reconfigpb::NoopRequest(), &response);
    EXPECT_TRUE(status.ok()) << call << ": " << status.error_message();
  }
  server.sendSignal(SIGINT);
  const auto result = server.wait();
  EXPECT_EQ(result.signal, std::nullopt) << "ended by signal " << result.signal.value_or(0);
  EXPECT_EQ(result.exitCode, 0);
}

}  // namespace
}  // namespace corvane::app
