// corvane-reconfig watch against a real Redis server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>

#include "testing/child_process.h"
#include "testing/redis_server.h"
#include "agent_tunnel/config_changed.h"

namespace corvane::reconfigcli {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::RedisServer;
using corvane::testing::runProcess;

// Printed once the server has confirmed the subscription. The tests wait for it before they
// publish, because Redis does not keep a message for later subscribers. It is also all that a good
// run writes on standard error.
const std::string kWatching = "Watching d:tunnelOutbox:device-1 for configuration announcements\n";

std::string announcement(const std::string& configId) { return agent_tunnel::configChangedJson(configId).value(); }

// Returns PUBLISH's reply, the number of subscribers that received the message: 1 shows that the
// watching process got it, 0 that nobody listens on that channel.
long long publish(const RedisServer& server, const std::string& channel, const std::string& payload) {
  return server.connect().command({"PUBLISH", channel, payload}).integer;
}

TEST(ReconfigCliWatch, PrintsTheDevicesMessagesUntilItHasCountOfThem) {
  RedisServer server;
  ChildProcess watch(CLI_BINARY, {"--redis", server.url(), "--count", "2", "watch", "device-1"});
  ASSERT_TRUE(watch.waitForStderr(kWatching, 30s)) << watch.stderrSoFar();

  // The length is given because the payload holds a NUL, at which a plain literal would end: 21
  // bytes of JSON, 2 of \r\n, the NUL and "end" make 27.
  const std::string second("{\"text\":\"two\\nlines\"}\r\n\0end", 27);
  EXPECT_EQ(publish(server, "d:tunnelOutbox:device-1", announcement("config-1")), 1);
  // Has no receiver, so it must neither be printed nor count towards --count 2.
  EXPECT_EQ(publish(server, "d:tunnelOutbox:device-2", announcement("config-other")), 0);
  EXPECT_EQ(publish(server, "d:tunnelOutbox:device-1", second), 1);
  const auto result = watch.wait();
  EXPECT_EQ(result.exitCode, 0);
  // The program adds its own newline after each payload, even one that contains line breaks, and
  // changes nothing within it.
  EXPECT_EQ(result.out, "{\"configChangedEvent\":{\"configId\":\"config-1\"}}\n" + second + "\n");
  EXPECT_EQ(result.err, kWatching);
}

// The program with its standard output on a terminal (a pseudo-terminal in
// raw mode, so that its bytes arrive as written) and its standard error
// through a pipe.
class OnTerminal {
 public:
  // exitCode stays -1 when the child was ended by a signal instead of exiting.
  struct Ended {
    int exitCode = -1;
    std::string terminal;
    std::string err;
  };

  OnTerminal(const std::string& program, std::vector<std::string> args) {
    // Raw mode turns off output processing, which would otherwise turn each \n into \r\n and break
    // the exact comparison.
    termios raw{};
    ::cfmakeraw(&raw);
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
    int err[2];
    // Close-on-exec keeps the original pipe ends out of the new program; the copy that dup2 makes
    // as standard error does not inherit the flag and stays open.
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    args.insert(args.begin(), program);
    // The pointers refer to the strings in `args`, so they are taken after the insert, which may
    // move them. All of this is done before the fork, so the child only has to make system calls.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The parent closes its copies of the slave and of the pipe's write end below. If it kept
    // them, neither stream would ever end for pump().
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child must not return into the test program: when execv fails it leaves by _exit, with
      // status 127 and without running the parent's exit handlers.
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, STDIN_FILENO);
      ::dup2(slave, STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(slave);
    ::close(err[1]);
    errFd_ = err[0];
  }
  ~OnTerminal() {
    // Reached without wait() when an ASSERT ends the test early. Once reaped, the pid may belong
    // to another process and must not be signalled.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    ::close(errFd_);
  }

  // Also collects what the terminal receives meanwhile, for wait() to return. False when the time
  // runs out or both streams end without the text.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (err_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until || !pump(100ms)) return err_.find(text) != std::string::npos;
    }
    return true;
  }

  // Reads until both streams have ended or the time is up, so that the child cannot block on a
  // full buffer. A child still running at the deadline is killed and gives exit code -1.
  Ended wait(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until && pump(100ms)) {
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    reaped_ = true;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, terminal_, err_};
  }

 private:
  // Reads what is there; false once both ends are closed (the terminal
  // reads EIO when the child is gone).
  bool pump(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    const int open = (masterOpen_ ? 1 : 0) + (errOpen_ ? 1 : 0);
    if (open == 0) return false;
    // poll skips a negative descriptor. Left in, an ended stream would report its hang-up at every
    // call, and the callers would spin instead of waiting.
    if (!masterOpen_) fds[0].fd = -1;
    if (!errOpen_) fds[1].fd = -1;
    // A time-out or an interrupted poll is not the end of the streams, so the caller goes on until
    // its own deadline.
    if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return true;
    char buffer[4096];
    // Any event leads to a read, not only POLLIN, because a hang-up may come alone and only the
    // read shows the end: 0 from the pipe, EIO from the terminal. Data beyond the buffer waits for
    // the next call.
    if (masterOpen_ && fds[0].revents != 0) {
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) terminal_.append(buffer, static_cast<std::size_t>(n));
      if (n <= 0) masterOpen_ = false;
    }
    if (errOpen_ && fds[1].revents != 0) {
      const ssize_t n = ::read(errFd_, buffer, sizeof buffer);
      if (n > 0) err_.append(buffer, static_cast<std::size_t>(n));
      if (n <= 0) errOpen_ = false;
    }
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int errFd_ = -1;
  // These two say whether the stream can still give data; the descriptors themselves stay open
  // until the destructor.
  bool masterOpen_ = true;
  bool errOpen_ = true;
  bool reaped_ = false;
  std::string terminal_;
  std::string err_;
};

// On a terminal a payload is shown escaped; into a pipe (the test above) it
// goes byte for byte.
TEST(ReconfigCliWatch, EscapesThePayloadsOnATerminal) {
  RedisServer server;
  OnTerminal watch(CLI_BINARY, {"--redis", server.url(), "--count", "3", "watch", "device-1"});
  ASSERT_TRUE(watch.waitForStderr(kWatching, 30s));
  EXPECT_EQ(publish(server, "d:tunnelOutbox:device-1", announcement("config-1")), 1);
  // 17 bytes, counted because of the NUL within. The title sequence, the line break, the NUL and
  // DEL must come out as \xNN and the backslash doubled.
  EXPECT_EQ(publish(server, "d:tunnelOutbox:device-1", std::string("\x1b]0;owned\x07\r\n\0-\\-\x7f", 17)), 1);
  EXPECT_EQ(publish(server, "d:tunnelOutbox:device-1", "caf\xc3\xa9 \xc2\x9b" "2J \xff"), 1);
  const auto ended = watch.wait(30s);
  EXPECT_EQ(ended.exitCode, 0);
  // Only the newline that the program adds after each payload reaches the terminal as it is; the
  // \r\n within the second payload appears as \x0d\x0a. The é stays, while the C1 control and the
  // lone \xff are escaped.
  EXPECT_EQ(ended.terminal, "{\"configChangedEvent\":{\"configId\":\"config-1\"}}\n"
                            "\\x1b]0;owned\\x07\\x0d\\x0a\\x00-\\\\-\\x7f\n"
                            "caf\xc3\xa9 \\xc2\\x9b2J \\xff\n");
  EXPECT_EQ(ended.err, kWatching);
}

// The device id of the channel is shown escaped too.
TEST(ReconfigCliWatch, EscapesTheChannelItSaysItWatches) {
  RedisServer server;
  ChildProcess watch(CLI_BINARY, {"--redis", server.url(), "--count", "1", "watch", "device-\x1b[2J"});
  ASSERT_TRUE(watch.waitForStderr("Watching d:tunnelOutbox:device-\\x1b[2J for configuration announcements\n", 30s))
      << watch.stderrSoFar();
  // The one receiver shows that the subscription uses the id's raw bytes and that only the message
  // on standard error is escaped. Standard output is a pipe here, so the ESC payload comes out
  // unchanged.
  EXPECT_EQ(publish(server, "d:tunnelOutbox:device-\x1b[2J", "\x1b"), 1);
  const auto result = watch.wait();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "\x1b\n");
}

TEST(ReconfigCliWatch, StopsWellAtSigintOrSigterm) {
  RedisServer server;
  for (const int signal : {SIGINT, SIGTERM}) {
    ChildProcess watch(CLI_BINARY, {"watch", "device-1"}, {{"REDIS_URL", server.url()}});
    ASSERT_TRUE(watch.waitForStderr(kWatching, 30s)) << watch.stderrSoFar();
    // Sent only after the announcement, so it interrupts the wait for messages, which without
    // --count has no other good end. No signal in the result means that the program exited by
    // itself.
    watch.sendSignal(signal);
    const auto result = watch.wait();
    EXPECT_EQ(result.signal, std::nullopt) << signal;
    EXPECT_EQ(result.exitCode, 0) << signal;
    EXPECT_EQ(result.out, "") << signal;
    EXPECT_EQ(result.err, kWatching) << signal;
  }
}

// The rows show the order: REDIS_URL before OPENREDIS_URL, an empty variable passed over like an
// unset one, REDISTOGO_URL when it is the only one, and --redis before the environment. Choosing
// `refused` would fail to connect, and the wait for kWatching with it.
TEST(ReconfigCliWatch, FindsRedisInTheEnvironmentUnlessGivenOne) {
  RedisServer server;
  const std::string refused = "redis://127.0.0.1:1";
  struct Case {
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {{}, {{"REDIS_URL", server.url()}, {"OPENREDIS_URL", refused}}},
      {{}, {{"REDIS_URL", ""}, {"OPENREDIS_URL", server.url()}}},
      {{}, {{"REDISTOGO_URL", server.url()}}},
      {{"--redis", server.url()}, {{"REDIS_URL", refused}}},
  };
  int configs = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"--count=1", "watch", "device-1"});
    ChildProcess watch(CLI_BINARY, args, c.env);
    ASSERT_TRUE(watch.waitForStderr(kWatching, 30s)) << watch.stderrSoFar();
    // A new id for each row ties the output to that row's message.
    const std::string payload = announcement("config-" + std::to_string(++configs));
    EXPECT_EQ(publish(server, "d:tunnelOutbox:device-1", payload), 1);
    const auto result = watch.wait();
    EXPECT_EQ(result.exitCode, 0) << configs;
    EXPECT_EQ(result.out, payload + "\n") << configs;
    EXPECT_EQ(result.err, kWatching) << configs;
  }
}

TEST(ReconfigCliWatch, FailsWithStatus1WithoutAWorkingRedis) {
  RedisServer server;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  // The rows fail at different stages: no URL at all, a refused connection, a URL that does not
  // parse, and a server that rejects the password, whose own error text is passed on.
  const Case cases[] = {
      {{"watch", "device-1"},
       {{"REDIS_URL", ""}},
       "Error: no Redis configured: give --redis, or set REDIS_URL (or OPENREDIS_URL, REDISCLOUD_URL, "
       "REDISGREEN_URL, REDISTOGO_URL)\n"},
      {{"--redis", "redis://127.0.0.1:1", "watch", "device-1"},
       {},
       "Error: cannot connect to 127.0.0.1:1: connection refused\n"},
      {{"--redis", server.url() + "?timeout=1s", "watch", "device-1"},
       {},
       "Error: invalid Redis URL: unknown parameter \"timeout\" (known: db, dial_timeout, pool_size, pool_timeout, "
       "read_timeout, write_timeout)\n"},
      {{"--redis", "redis://:secret@127.0.0.1:" + std::to_string(server.port()), "watch", "device-1"},
       {},
       "Error: ERR AUTH <password> called without any password configured for the default user. Are you sure your "
       "configuration is correct?\n"},
  };
  for (const auto& c : cases) {
    const auto result = runProcess(CLI_BINARY, c.args, c.env);
    EXPECT_EQ(result.exitCode, 1) << c.args[0];
    EXPECT_EQ(result.out, "") << c.args[0];
    EXPECT_EQ(result.err, c.err) << c.args[0];
  }
}

TEST(ReconfigCliWatch, FailsWithStatus1WhenTheConnectionBreaks) {
  RedisServer server;
  ChildProcess watch(CLI_BINARY, {"--redis", server.url(), "watch", "device-1"});
  ASSERT_TRUE(watch.waitForStderr(kWatching, 30s)) << watch.stderrSoFar();
  // Stopped only after the subscription stands, so the failure comes from the wait for a message
  // and its error follows the announcement on standard error.
  server.stop();
  const auto result = watch.wait();
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kWatching + "Error: cannot read from 127.0.0.1:" + std::to_string(server.port()) +
                            ": connection closed by the server\n");
}

}  // namespace
}  // namespace corvane::reconfigcli
