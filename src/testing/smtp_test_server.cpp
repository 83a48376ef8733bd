#include "testing/smtp_test_server.h"

#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace corvane::smtp::testing {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

std::vector<std::string> serverArguments(const ServerOptions& options) {
  std::vector<std::string> args{CORVANE_SMTP_TEST_SERVER, "--host", options.host};
  if (!options.certificate.empty()) {
    args.insert(args.end(), {"--tls-cert", options.certificate, "--tls-key", options.key});
  }
  if (!options.offerAuth) args.emplace_back("--no-auth");
  if (options.authRequiresTls) args.emplace_back("--auth-requires-tls");
  if (options.user) args.insert(args.end(), {"--user", *options.user, "--password", options.password.value_or("")});
  if (options.echoRejectedPassword) args.emplace_back("--echo-rejected-password");
  if (options.refuseEhlo) args.emplace_back("--refuse-ehlo");
  if (options.silent) args.emplace_back("--silent");
  if (!options.holdGreetingUntil.empty()) args.insert(args.end(), {"--hold-greeting", options.holdGreetingUntil});
  return args;
}

std::string fromHex(const std::string& hex) {
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

}  // namespace

SmtpTestServer::SmtpTestServer(const ServerOptions& options)
    : host_(options.host), process_("/usr/bin/python3", serverArguments(options)) {
  if (!process_.waitForStderr("READY\n", kWait)) {
    throw std::runtime_error("the SMTP test server did not start: " + process_.stderrSoFar());
  }
  const std::string err = process_.stderrSoFar();
  const auto at = err.find("PORT ");
  if (at == std::string::npos) throw std::runtime_error("the SMTP test server gave no port: " + err);
  port_ = static_cast<std::uint16_t>(std::stoi(err.substr(at + 5)));
}

std::string SmtpTestServer::address() const {
  const bool ipv6 = host_.find(':') != std::string::npos;
  return (ipv6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

Received SmtpTestServer::waitForSessions(int sessions) {
  if (!process_.waitForStderr("CLOSED#" + std::to_string(sessions) + "\n", kWait)) {
    throw std::runtime_error("the SMTP test server saw fewer than " + std::to_string(sessions) +
                             " connections end: " + process_.stderrSoFar());
  }
  Received received;
  std::istringstream lines(process_.stderrSoFar());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("EVENT ", 0) != 0) continue;
    const auto event = nlohmann::json::parse(line.substr(6));
    const std::string type = event.at("type");
    if (type == "closed") {
      received.sessions.push_back(
          {event.at("connection"), event.at("tls"), fromHex(event.at("received_hex").get<std::string>())});
    } else if (type == "auth") {
      received.auths.push_back({event.at("connection"), event.at("tls"), event.at("mechanism"),
                                fromHex(event.at("login_hex").get<std::string>()),
                                fromHex(event.at("password_hex").get<std::string>()), event.at("accepted")});
    } else if (type == "message") {
      received.messages.push_back({event.at("connection"), event.at("tls"), event.at("mail_from"),
                                   event.at("rcpt_tos").get<std::vector<std::string>>(),
                                   fromHex(event.at("content_hex").get<std::string>())});
    }
  }
  return received;
}

}  // namespace corvane::smtp::testing
