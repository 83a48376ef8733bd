/*
 * Drives real redis-server and redis-sentinel processes and speaks RESP to them over plain
 * sockets. Bytes from the socket collect in a connection's input buffer, and the parser takes one
 * complete value at a time from its front, so replies and pub/sub messages come out in the order
 * the server sent them. The server and sentinel classes choose a free port, start the child, wait
 * for a log line and then for an answer to PING before their constructors return. Child output is
 * kept as text, both to detect a port taken by someone else and to explain a failed start.
 */
#include "testing/redis_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "testing/child_process.h"
#include "testing/loopback.h"

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr int kStartAttempts = 5;

// Reads errno when called, so it has to run before any other call that may change errno.
std::runtime_error failure(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

// Builds a RESP array of bulk strings: {"PING"} becomes "*1\r\n$4\r\nPING\r\n". The length
// prefixes let an argument hold spaces, line breaks or nothing at all.
std::string encode(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& arg : args) out += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
  return out;
}

// Waits for a log line; false when the process ended first or the time ran out.
bool started(ChildProcess& process, const std::string& line) { return process.waitForStderr(line, kStartTimeout); }

// Gives an empty string for a null process, which is the state after stop() or a failed launch.
std::string currentLog(ChildProcess* process) {
  if (process == nullptr) return "";
  process->waitForStderr("\n\x01", milliseconds(1));  // reads what is there
  return process->stderrSoFar();
}

}  // namespace

// Tests the condition before the deadline, so it runs at least once even with a zero timeout. A
// slow condition is not interrupted and can overrun the deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
}

// --- RedisConnection

RedisConnection RedisConnection::tcp(std::uint16_t port) { return RedisConnection(connectToLoopback(port)); }

RedisConnection RedisConnection::local(const std::string& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw failure("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + socketPath);
  // The extra byte is the terminating NUL, for which the length check above left room.
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Built before close(), which could overwrite the errno that explains the failed connect.
    const auto error = failure("connect to " + socketPath);
    ::close(fd);
    throw error;
  }
  // From here the connection owns the descriptor and closes it in its destructor.
  return RedisConnection(fd);
}

RedisConnection::~RedisConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 behind so that the moved-from object does not close the descriptor as well. The buffer
// moves along because it may already hold bytes of the next value.
RedisConnection::RedisConnection(RedisConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), input_(std::move(other.input_)) {}

void RedisConnection::send(const std::vector<std::string>& args) {
  const std::string bytes = encode(args);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // One call may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the peer into an error return instead of a SIGPIPE that would end the test
    // process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw failure("send");
    sent += static_cast<std::size_t>(n);
  }
}

// Takes the next value on the connection as the reply, so the replies to earlier send() calls must
// have been read before.
RespValue RedisConnection::command(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  send(args);
  auto reply = next(timeout);
  if (!reply) throw std::runtime_error("no reply to " + (args.empty() ? std::string() : args[0]));
  return *reply;
}

// Parses the value starting at `at` and moves `at` past it only when the value is complete;
// otherwise it returns none and leaves `at` alone, so the caller can retry with more input. For
// "$4\r\nPONG\r\n" the header line ends at 2, the text starts at 4, and `at` becomes 10.
std::optional<RespValue> RedisConnection::parse(std::size_t& at) const {
  const auto lineEnd = input_.find("\r\n", at);
  if (lineEnd == std::string::npos) return std::nullopt;
  const char type = input_[at];
  const std::string line = input_.substr(at + 1, lineEnd - at - 1);
  const std::size_t after = lineEnd + 2;
  RespValue value;
  switch (type) {
    case '+':
    case '-':
      value.kind = type == '+' ? RespValue::Kind::Status : RespValue::Kind::Error;
      value.text = line;
      at = after;
      return value;
    case ':':
      value.kind = RespValue::Kind::Integer;
      value.integer = std::stoll(line);
      at = after;
      return value;
    case '$': {
      const long long size = std::stoll(line);
      // A negative length is the RESP2 null; the value keeps its default kind, Null.
      if (size < 0) {
        at = after;
        return value;
      }
      const auto length = static_cast<std::size_t>(size);
      // The 2 counts the line break after the text. The text is cut by its length and not by
      // searching for that break, so it may contain "\r\n" itself.
      if (input_.size() < after + length + 2) return std::nullopt;
      value.kind = RespValue::Kind::String;
      value.text = input_.substr(after, length);
      at = after + length + 2;
      return value;
    }
    case '*': {
      const long long count = std::stoll(line);
      if (count < 0) {
        at = after;
        return value;
      }
      value.kind = RespValue::Kind::Array;
      // Elements advance a position of their own. If one is still incomplete, as in
      // "*2\r\n:1\r\n", the whole array is dropped and parsed again from its start once more bytes
      // are there.
      std::size_t position = after;
      for (long long i = 0; i < count; ++i) {
        auto element = parse(position);
        if (!element) return std::nullopt;
        value.elements.push_back(std::move(*element));
      }
      at = position;
      return value;
    }
    default:
      throw std::runtime_error("not RESP: " + input_.substr(at, 64));
  }
}

// Looks in the buffer before it waits, so two messages that arrived in one recv() are returned by
// two calls, the second without touching the socket.
std::optional<RespValue> RedisConnection::next(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::size_t at = 0;
    if (auto value = parse(at)) {
      // Removes just the parsed value; bytes after it stay for the next call.
      input_.erase(0, at);
      return value;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // Also keeps a negative number from reaching poll(), which would take it as no time limit.
    // Less than a whole millisecond left rounds down to zero and counts as expired.
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fd_, POLLIN, 0};
    const int events = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (events < 0 && errno == EINTR) continue;
    if (events < 0) throw failure("poll");
    if (events == 0) continue;
    char buffer[65536];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw failure("recv");
    // Zero bytes after poll() reported the socket ready means that the peer has closed its side,
    // so no further value can come.
    if (got == 0) throw std::runtime_error("the server closed the connection");
    input_.append(buffer, static_cast<std::size_t>(got));
  }
}

// Compares at line starts and includes the colon, so "used_memory" does not match
// "used_memory_human:". In "role:master\r\n" the key takes 5 characters, the line ends at 11, and
// the 6 between are returned.
std::string infoField(const std::string& info, const std::string& field) {
  const std::string key = field + ":";
  std::size_t at = 0;
  while (at < info.size()) {
    auto end = info.find("\r\n", at);
    if (end == std::string::npos) end = info.size();
    if (info.compare(at, key.size(), key) == 0) return info.substr(at + key.size(), end - at - key.size());
    at = end + 2;
  }
  return "";
}

// --- RedisSubscriber

RedisSubscriber::RedisSubscriber(RedisConnection connection, const std::vector<std::string>& channels)
    : connection_(std::move(connection)) {
  std::vector<std::string> subscribe{"SUBSCRIBE"};
  subscribe.insert(subscribe.end(), channels.begin(), channels.end());
  connection_.send(subscribe);
  // Redis confirms each channel with an array of its own ("subscribe", the channel, a count), in
  // the order of the request. Reading them all here leaves next() with published messages.
  for (const auto& channel : channels) {
    auto confirmation = connection_.next(std::chrono::seconds(10));
    if (!confirmation || confirmation->kind != RespValue::Kind::Array || confirmation->elements.size() != 3 ||
        confirmation->elements[0].text != "subscribe" || confirmation->elements[1].text != channel) {
      throw std::runtime_error("SUBSCRIBE " + channel + " not confirmed");
    }
  }
}

std::optional<ReceivedMessage> RedisSubscriber::next(std::chrono::milliseconds timeout) {
  auto value = connection_.next(timeout);
  if (!value) return std::nullopt;
  if (value->kind != RespValue::Kind::Array || value->elements.size() != 3 || value->elements[0].text != "message") {
    throw std::runtime_error("a subscriber received something other than a message");
  }
  return ReceivedMessage{value->elements[1].text, value->elements[2].text};
}

// --- RedisServer

RedisServer::RedisServer(RedisServerOptions options) : options_(std::move(options)) {
  std::string why;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // Ports are picked before the child binds them, so another process can take one in between;
    // each attempt therefore picks new ones.
    port_ = freePort();
    tlsPort_ = options_.tls ? freePort() : 0;
    if (launch()) return;
    why = log();
    if (why.find("Address already in use") == std::string::npos) break;  // another test took the port: try again
  }
  throw std::runtime_error("redis-server did not start:\n" + why);
}

// Drops the process before the members are destroyed, so the temporary directory outlives it.
RedisServer::~RedisServer() { process_.reset(); }

std::string RedisServer::unixSocketPath() const { return options_.unixSocket ? directory_.file("redis.sock") : ""; }

std::string RedisServer::url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

RedisConnection RedisServer::connect() const {
  auto connection = RedisConnection::tcp(port_);
  if (!options_.password.empty()) {
    const auto reply = connection.command({"AUTH", options_.password});
    if (reply.kind != RespValue::Kind::Status) throw std::runtime_error("AUTH refused: " + reply.text);
  }
  return connection;
}

// Uses the current ports, which must be chosen before launch(). Logging to /dev/stderr is what
// lets launch() wait for the server's log lines.
std::vector<std::string> RedisServer::arguments() const {
  std::vector<std::string> args{"--port",    std::to_string(port_), "--bind", "127.0.0.1", "--save",
                                "",          "--appendonly",        "no",     "--dir",     directory_.path().string(),
                                "--logfile", "/dev/stderr"};
  if (!options_.password.empty()) args.insert(args.end(), {"--requirepass", options_.password});
  if (options_.unixSocket) args.insert(args.end(), {"--unixsocket", unixSocketPath(), "--unixsocketperm", "700"});
  if (options_.tls) {
    args.insert(args.end(),
                {"--tls-port", std::to_string(tlsPort_), "--tls-cert-file", options_.tls->certificate, "--tls-key-file",
                 options_.tls->key, "--tls-ca-cert-file", options_.tls->authority, "--tls-auth-clients", "no"});
  }
  args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  return args;
}

// Success needs both the log line and a PONG over connect(), which also tries the password. On
// failure the output of the run goes to pastLog_ and process_ is null again.
bool RedisServer::launch() {
  process_ = std::make_unique<ChildProcess>("redis-server", arguments());
  if (started(*process_, "Ready to accept connections")) {
    try {
      const auto pong = connect().command({"PING"});
      if (pong.kind == RespValue::Kind::Status && pong.text == "PONG") return true;
    } catch (const std::runtime_error& e) {
      pastLog_ += std::string(e.what()) + "\n";
    }
  }
  pastLog_ += process_->wait(std::chrono::seconds(5)).err;
  process_.reset();
  return false;
}

void RedisServer::stop() {
  if (!process_) return;
  process_->sendSignal(SIGTERM);
  // Saves the output first, because it would be lost with the process object.
  pastLog_ += process_->wait(std::chrono::seconds(10)).err;
  process_.reset();
}

// Launches once on the ports already chosen, so addresses handed out earlier stay valid.
// Persistence is off in arguments(), so the data of the earlier run is gone unless extraArgs
// change that.
void RedisServer::start() {
  if (process_) return;
  if (!launch()) throw std::runtime_error("redis-server did not start again:\n" + log());
}

std::string RedisServer::log() const { return pastLog_ + currentLog(process_.get()); }

// --- RedisSentinel

RedisSentinel::RedisSentinel(const std::string& masterName, std::uint16_t masterPort)
    : masterName_(masterName) {
  std::string why;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port_ = freePort();
    const std::string config = directory_.file("sentinel.conf");
    {
      // Sentinel needs a configuration file that it can rewrite with its own state, so each
      // attempt writes it afresh. The inner block closes the stream, and so flushes the text,
      // before the process reads the file.
      std::ofstream out(config, std::ios::trunc);
      out << "port " << port_ << "\n"
          << "bind 127.0.0.1\n"
          << "dir " << directory_.path().string() << "\n"
          << "logfile /dev/stderr\n"
          << "sentinel monitor " << masterName_ << " 127.0.0.1 " << masterPort << " 1\n"
          << "sentinel down-after-milliseconds " << masterName_ << " 1000\n"
          << "sentinel failover-timeout " << masterName_ << " 5000\n";
    }
    process_ = std::make_unique<ChildProcess>("redis-sentinel", std::vector<std::string>{config});
    if (started(*process_, "+monitor master " + masterName_)) {
      // A refused or broken connection counts as not ready yet and is tried again until the time
      // is up.
      if (eventually(
              [&] {
                try {
                  return connect().command({"PING"}).text == "PONG";
                } catch (const std::runtime_error&) {
                  return false;
                }
              },
              kStartTimeout)) {
        return;
      }
    }
    // Holds the output of this attempt alone, so an address conflict in an earlier one does not
    // cause another try.
    why = process_->wait(std::chrono::seconds(5)).err;
    process_.reset();
    if (why.find("Address already in use") == std::string::npos) break;
  }
  throw std::runtime_error("redis-sentinel did not start:\n" + why);
}

RedisSentinel::~RedisSentinel() { process_.reset(); }

std::string RedisSentinel::url() const {
  return "redis-sentinel://127.0.0.1:" + std::to_string(port_) + "/" + masterName_;
}

RedisConnection RedisSentinel::connect() const { return RedisConnection::tcp(port_); }

std::string RedisSentinel::log() const { return currentLog(process_.get()); }

// The authority is used twice: it signs the new certificate, and it is handed on as the CA file of
// the listener.
RedisTlsFiles redisTlsFiles(TestCertificates& certificates, const std::string& name, const std::string& authority,
                            const std::vector<std::string>& altNames) {
  const TestCertificates::ServerFiles files = certificates.server(name, authority, altNames);
  return {files.certificate, files.key, authority};
}

}  // namespace corvane::testing
