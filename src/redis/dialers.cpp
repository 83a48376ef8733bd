/*
 * Makes the function that opens connections ready for commands. makeDialer() chooses by the kind
 * of options: a plain server is dialled and then sent AUTH and SELECT where needed, while a
 * sentinel setup tries the master its route remembers and otherwise asks the sentinel. A
 * connection is handed out only after these steps succeed; a failure drops it and returns an
 * Error. The certificates and the sentinel's address are handled once, when the dialer is made, so
 * mistakes there show before the first dial.
 */
#include "redis/dialers.h"

#include <utility>

#include "net_client/host_port.h"

namespace corvane::redis::detail {

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Texts are cut to 64 bytes so that a large value cannot swell an error message, and an array
// shows just its size, as in "array of 3".
std::string summary(const Reply& reply) {
  switch (reply.type) {
    case Reply::Type::String:
      return "string " + quoted(reply.text.substr(0, 64));
    case Reply::Type::Status:
      return "status " + quoted(reply.text.substr(0, 64));
    case Reply::Type::Error:
      return "error " + quoted(reply.text.substr(0, 64));
    case Reply::Type::Integer:
      return "integer " + std::to_string(reply.integer);
    case Reply::Type::Array:
      return "array of " + std::to_string(reply.elements.size());
    case Reply::Type::Nil:
      break;
  }
  return "nil";
}

namespace {

using TlsContext = std::shared_ptr<boost::asio::ssl::context>;

constexpr std::string_view kDefaultSentinelPort = "26379";

// Runs a command on a new connection that must answer +OK.
std::optional<Error> expectOk(Connection& connection, const std::vector<std::string>& args, const CallContext& ctx) {
  auto reply = connection.roundTrip(args, ctx);
  if (!reply.ok()) return reply.error();
  // A refusal by the server, such as a wrong password, comes as a successful Result holding an
  // Error reply, so it needs its own test after the one for connection failures.
  if (reply->type == Reply::Type::Error) return Error::local(reply->text);
  if (reply->type != Reply::Type::Status || reply->text != "OK") {
    // Only the command's name is quoted from `args`, because the arguments of AUTH include the
    // password.
    return Error::local("redis: unexpected answer to " + args[0] + ": " + summary(reply.value()));
  }
  return std::nullopt;
}

Timeouts timeoutsOf(const ConnectOptions& options) {
  return Timeouts{options.dialTimeout, options.readTimeout, options.writeTimeout};
}

// Opens connections to one server, authenticated and on their database.
class ServerDialer {
 public:
  ServerDialer(ConnectOptions options, TlsContext tls) : options_(std::move(options)), tls_(std::move(tls)) {
    // Host, port and path are all copied whichever network is chosen; `local` decides which of
    // them the connection uses.
    endpoint_.local = options_.network == ConnectOptions::Network::Unix;
    endpoint_.host = options_.host;
    endpoint_.port = std::to_string(options_.port);
    endpoint_.path = options_.socketPath;
    endpoint_.tls = options_.tls;
  }

  Result<std::unique_ptr<Connection>> operator()(const CallContext& ctx) const {
    auto dialled = Connection::dial(endpoint_, timeoutsOf(options_), tls_, ctx);
    if (!dialled.ok()) return dialled;
    Connection& connection = *dialled.value();
    // A username without a password sends no AUTH. With both, the command has two arguments; with
    // a password alone it takes the one-argument form. AUTH must precede SELECT, since a server
    // that requires a password refuses other commands until then.
    if (!options_.password.empty()) {
      std::vector<std::string> auth{"AUTH"};
      if (!options_.username.empty()) auth.push_back(options_.username);
      auth.push_back(options_.password);
      if (auto failed = expectOk(connection, auth, ctx)) return *failed;
    }
    // A new connection starts on database 0, so the round trip is spent only on other numbers.
    if (options_.database != 0) {
      if (auto failed = expectOk(connection, {"SELECT", std::to_string(options_.database)}, ctx)) return *failed;
    }
    return dialled;
  }

 private:
  ConnectOptions options_;
  TlsContext tls_;
  Endpoint endpoint_;
};

// The host and port of a sentinel's address as written in its URL: port
// 26379 when none is written, and "localhost" when no host is.
Result<Endpoint> sentinelEndpoint(const std::string& address) {
  std::string reason;
  const auto split = netclient::splitHostPort(address, &reason, kDefaultSentinelPort);
  if (!split) return Error::local("redis: the sentinel address " + reason);
  Endpoint endpoint;
  endpoint.host = split->host.empty() ? "localhost" : split->host;
  endpoint.port = split->port;
  return endpoint;
}

// Opens connections to the master: the one the route knows, else (or when
// that one cannot be reached or is no master) the one the sentinel names.
class MasterDialer {
 public:
  MasterDialer(const SentinelOptions& options, Endpoint sentinel, std::shared_ptr<MasterRoute> route)
      : masterName_(options.masterName), sentinel_(std::move(sentinel)), route_(std::move(route)) {}

  Result<std::unique_ptr<Connection>> operator()(const CallContext& ctx) const {
    // Suppose the route knows A and A fails: if the sentinel names B, B is dialled and, once it
    // proves to be a master, told to the route. If A works, the sentinel is not contacted.
    const std::optional<Endpoint> known = route_ ? route_->master() : std::nullopt;
    std::optional<Error> knownFailed;
    if (known) {
      auto dialled = dialMaster(*known, ctx);
      if (dialled.ok()) return dialled;
      knownFailed = dialled.error();
    }
    auto master = askSentinel(ctx);
    // With no answer from the sentinel either, the known master's failure is the one reported, if
    // there was one.
    if (!master.ok()) return knownFailed ? *knownFailed : master.error();
    // The sentinel names the server that has just failed, so it is not dialled twice. knownFailed
    // is set whenever `known` is, because a successful dial has already returned.
    if (known && *known == master.value()) return *knownFailed;
    auto dialled = dialMaster(master.value(), ctx);
    // The route hears of the master only after ROLE confirmed it, so an outdated answer from the
    // sentinel is not passed on here.
    if (dialled.ok() && route_) route_->named(master.value(), sentinel_.address());
    return dialled;
  }

 private:
  // A connection to `master`, checked with ROLE to be one.
  Result<std::unique_ptr<Connection>> dialMaster(const Endpoint& master, const CallContext& ctx) const {
    auto dialled = Connection::dial(master, timeouts_, nullptr, ctx);
    if (!dialled.ok()) return dialled;

    // The sentinel may not know yet that its master became a replica.
    auto role = dialled.value()->roundTrip({"ROLE"}, ctx);
    if (!role.ok()) return role.error();
    if (role->type == Reply::Type::Error) return Error::local(role->text);
    // ROLE answers with an array whose first element is the role's name. The emptiness test must
    // come before elements[0] is read.
    if (role->type != Reply::Type::Array || role->elements.empty() || role->elements[0].text != "master") {
      // Shows the role's name when there is one, as in ROLE "slave", and otherwise a summary of
      // the whole reply.
      const std::string answer = role->type == Reply::Type::Array && !role->elements.empty()
                                     ? quoted(role->elements[0].text)
                                     : summary(role.value());
      return Error::local("redis: the server at " + master.address() + " that the sentinel names as master " +
                          quoted(masterName_) + " is not a master (ROLE " + answer + ")");
    }
    return dialled;
  }

  Result<Endpoint> askSentinel(const CallContext& ctx) const {
    const std::string asking =
        "redis: asking the sentinel at " + sentinel_.address() + " for master " + quoted(masterName_) + ": ";
    // This connection serves one question and is closed when the function returns.
    auto connection = Connection::dial(sentinel_, timeouts_, nullptr, ctx);
    if (!connection.ok()) return Error::local(asking + connection.error().message());
    auto reply = connection.value()->roundTrip({"SENTINEL", "get-master-addr-by-name", masterName_}, ctx);
    if (!reply.ok()) return Error::local(asking + reply.error().message());
    if (reply->type == Reply::Type::Error) return Error::local(asking + reply->text);
    // Nil is how a sentinel says that it does not monitor that name, so it gets a clearer message
    // than an unexpected answer.
    if (reply->type == Reply::Type::Nil) {
      return Error::local("redis: the sentinel at " + sentinel_.address() + " knows no master named " +
                          quoted(masterName_));
    }
    const auto& parts = reply->elements;
    // The size is tested before parts[0] and parts[1] are read.
    if (reply->type != Reply::Type::Array || parts.size() != 2 || parts[0].type != Reply::Type::String ||
        parts[1].type != Reply::Type::String) {
      return Error::local(asking + "unexpected answer: " + summary(reply.value()));
    }
    // The other fields keep their defaults, so the master is reached over plain TCP and two
    // answers compare equal when host and port have the same text.
    Endpoint master;
    master.host = parts[0].text;
    master.port = parts[1].text;
    return master;
  }

  std::string masterName_;
  Endpoint sentinel_;
  std::shared_ptr<MasterRoute> route_;  // may be null: ask the sentinel each time
  // Stays at the defaults of 5 s per step, for the sentinel and the master alike.
  Timeouts timeouts_{};
};

}  // namespace

Result<Endpoint> sentinelEndpointOf(const SentinelOptions& options) { return sentinelEndpoint(options.sentinelAddress); }

Result<Dialer> makeDialer(const RedisOptions& options, const ClientOptions& clientOptions,
                          std::shared_ptr<MasterRoute> route) {
  if (const auto* sentinel = std::get_if<SentinelOptions>(&options)) {
    auto endpoint = sentinelEndpoint(sentinel->sentinelAddress);
    if (!endpoint.ok()) return endpoint.error();
    return Dialer(MasterDialer(*sentinel, std::move(endpoint.value()), std::move(route)));
  }
  const auto& server = std::get<ConnectOptions>(options);
  // Remains null without TLS, which connect() accepts only for endpoints that do not ask for it.
  // Otherwise one context is loaded here and shared by all connections of this dialer.
  TlsContext tls;
  if (server.tls) {
    auto made = makeTlsContext(clientOptions.tlsCaFile);
    if (!made.ok()) return made.error();
    tls = std::move(made.value());
  }
  return Dialer(ServerDialer(server, std::move(tls)));
}

}  // namespace corvane::redis::detail
