#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace corvane::smtp::testing {

struct ServerOptions {
  // The address listened on; a free port is chosen.
  std::string host = "127.0.0.1";
  // Offer STARTTLS with this certificate and key when set.
  std::string certificate{};
  std::string key{};
  bool offerAuth = true;
  // Offer AUTH only once STARTTLS is in effect.
  bool authRequiresTls = false;
  // Accept only these credentials; any when not set.
  std::optional<std::string> user{};
  std::optional<std::string> password{};
  // Quote the password back in the reply that refuses it.
  bool echoRejectedPassword = false;
  // Answer EHLO with 502, so that the client has to say HELO.
  bool refuseEhlo = false;
  // Accept connections and never say anything.
  bool silent = false;
  // Greet each connection only once this file exists (a slow server, as
  // slow as the test likes); empty: greet at once.
  std::string holdGreetingUntil{};
};

// One connection as the server saw it.
struct Session {
  int connection = 0;
  bool tls = false;
  // Every byte the client sent, decrypted once STARTTLS was in effect.
  std::string received{};
};

struct AuthAttempt {
  int connection = 0;
  bool tls = false;
  std::string mechanism{};
  std::string login{};
  std::string password{};
  bool accepted = false;
};

struct Message {
  int connection = 0;
  bool tls = false;
  std::string mailFrom{};
  std::vector<std::string> recipients;
  // The message data as delivered: dot-stuffing undone, final "." line left out.
  std::string content{};
};

struct Received {
  std::vector<Session> sessions;  // in the order they ended
  std::vector<AuthAttempt> auths;
  std::vector<Message> messages;
};

// A real SMTP server (aiosmtpd, run by the system's Python) on a free port of
// a loopback address, recording everything its clients do.
class SmtpTestServer {
 public:
  explicit SmtpTestServer(const ServerOptions& options = {});

  std::uint16_t port() const { return port_; }
  const std::string& host() const { return host_; }
  // "host:port", with the host in brackets when it is an IPv6 address.
  std::string address() const;

  // Waits until `sessions` connections in all have ended and gives what the
  // server saw so far. Throws when that takes more than ten seconds.
  Received waitForSessions(int sessions);

 private:
  std::string host_;
  corvane::testing::ChildProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace corvane::smtp::testing
