#pragma once

// Real Redis servers and sentinels for tests, each on free loopback ports and
// in a temporary directory of its own, and a plain connection to talk to them
// that shares no code with the client under test. Everything here throws
// std::runtime_error when a server cannot be started or does not answer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/test_certificates.h"

namespace corvane::testing {

class ChildProcess;

// A value a Redis server sent (RESP2).
struct RespValue {
  enum class Kind { Status, Error, Integer, String, Array, Null };

  Kind kind = Kind::Null;
  std::string text{};                 // Status, Error, String
  long long integer = 0;              // Integer
  std::vector<RespValue> elements{};  // Array

  bool operator==(const RespValue&) const = default;
};

// A blocking connection to a server or sentinel on 127.0.0.1 or a unix socket.
class RedisConnection {
 public:
  static RedisConnection tcp(std::uint16_t port);
  static RedisConnection local(const std::string& socketPath);
  ~RedisConnection();
  RedisConnection(RedisConnection&& other) noexcept;
  RedisConnection& operator=(RedisConnection&&) = delete;
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Sends a command and reads its reply; an error reply is a value of kind Error.
  RespValue command(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends a command without reading its reply.
  void send(const std::vector<std::string>& args);
  // The next value the server sends (a pub/sub message, a reply); none when
  // nothing complete came within `timeout`.
  std::optional<RespValue> next(std::chrono::milliseconds timeout);

 private:
  explicit RedisConnection(int fd) : fd_(fd) {}
  std::optional<RespValue> parse(std::size_t& at) const;

  int fd_ = -1;
  std::string input_;
};

// The value of `field` in an INFO answer (its "field:value" lines); empty
// when the field is missing.
std::string infoField(const std::string& info, const std::string& field);

// One message received by a subscriber.
struct ReceivedMessage {
  std::string channel{};
  std::string message{};
  bool operator==(const ReceivedMessage&) const = default;
};

// A connection subscribed to some channels.
class RedisSubscriber {
 public:
  // Subscribes and waits until the server confirmed every channel.
  RedisSubscriber(RedisConnection connection, const std::vector<std::string>& channels);

  // The next message published on the channels; none within `timeout`.
  std::optional<ReceivedMessage> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  RedisConnection connection_;
};

// The certificate files of a TLS listener (PEM).
struct RedisTlsFiles {
  std::string certificate{};
  std::string key{};
  std::string authority{};  // required by redis-server; clients are not asked for certificates
};

// A server certificate from `certificates`, signed by `authority`, valid for
// `altNames`, as the files of a TLS listener.
RedisTlsFiles redisTlsFiles(TestCertificates& certificates, const std::string& name, const std::string& authority,
                            const std::vector<std::string>& altNames);

struct RedisServerOptions {
  std::string password{};                // --requirepass when not empty
  bool unixSocket = false;               // also listen on unixSocketPath()
  std::optional<RedisTlsFiles> tls{};    // also listen with TLS on tlsPort()
  std::vector<std::string> extraArgs{};  // more arguments, e.g. {"--replicaof", "127.0.0.1", "6380"}
};

// redis-server --port P --bind 127.0.0.1 --save '' --appendonly no ...
// Started by the constructor, ready to answer when it returns; killed with
// the object.
class RedisServer {
 public:
  explicit RedisServer(RedisServerOptions options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t tlsPort() const { return tlsPort_; }  // 0 without TLS
  std::string unixSocketPath() const;                 // empty without a unix socket
  // "redis://127.0.0.1:<port>", without password.
  std::string url() const;

  // A connection on the TCP port, authenticated when the server has a password.
  RedisConnection connect() const;

  // Shuts the server down (SIGTERM) and waits until it has ended.
  void stop();
  // Starts it again on the same ports and waits until it answers.
  void start();
  bool running() const { return process_ != nullptr; }

  // What the server logged so far.
  std::string log() const;

 private:
  std::vector<std::string> arguments() const;
  bool launch();

  RedisServerOptions options_;
  TempDir directory_;  // removed with its contents once the process has ended
  std::uint16_t port_ = 0;
  std::uint16_t tlsPort_ = 0;
  std::unique_ptr<ChildProcess> process_;
  std::string pastLog_;  // of the runs that ended
};

// redis-sentinel monitoring one master on 127.0.0.1 with quorum 1, a master
// considered down after 1 s without answer and a failover time-out of 5 s.
class RedisSentinel {
 public:
  RedisSentinel(const std::string& masterName, std::uint16_t masterPort);
  ~RedisSentinel();
  RedisSentinel(const RedisSentinel&) = delete;
  RedisSentinel& operator=(const RedisSentinel&) = delete;

  std::uint16_t port() const { return port_; }
  // "redis-sentinel://127.0.0.1:<port>/<master name>".
  std::string url() const;
  RedisConnection connect() const;
  std::string log() const;

 private:
  std::string masterName_;
  TempDir directory_;  // removed with its contents once the process has ended
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Polls `condition` every 50 ms until it holds (true) or `timeout` passes (false).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace corvane::testing
