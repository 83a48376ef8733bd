/*
 * Forks a child that serves the fakes over loopback and steers it through two pipes, one line per
 * command and one per answer. The child's first line is its address, which the constructor waits
 * for; after that each command gets one answer, so writes and reads have to stay paired. The count
 * of served calls bypasses the pipes: the child's interceptors add to an atomic in memory that
 * both processes map.
 */
#include "peer_process.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "fakes/fake_lambda.h"
#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "logging/logger.h"
#include "realistic_device.h"

namespace corvane::bench {

namespace {

bool writeLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  // A write may take only part of the text, so the loop goes on from what was taken.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One line without its newline; none at the end of the input.
std::optional<std::string> readLine(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    // One byte at a time, so that nothing after the newline is taken from the pipe and lost to the
    // next call.
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// Counts every call the child serves into the shared counter.
class CallCounter final : public grpc::experimental::Interceptor {
 public:
  explicit CallCounter(std::atomic<long>& served) : served_(served) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // This point is reached once per call, however many messages the call carries.
    if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      served_.fetch_add(1, std::memory_order_relaxed);
    }
    methods->Proceed();
  }

 private:
  std::atomic<long>& served_;
};

class CallCounterFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit CallCounterFactory(std::atomic<long>& served) : served_(served) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo*) override {
    return new CallCounter(served_);
  }

 private:
  std::atomic<long>& served_;
};

// The child: serves until the control pipe closes.
[[noreturn]] void servePeers(int control, int replies, std::atomic<long>& served) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  logging::standardLogger().setLevel(logging::Level::Error);
  int code = 0;
  {
    // The block destroys these before _Exit, which runs no destructors; peers goes first, while
    // the fakes it serves still exist.
    fakes::FakeStore store;
    fakes::FakeLambda lambda;
    store::v1::Device device = seedRealisticDevice(store);
    lambda.setHandler("reconfig-lambda", publishEndpoints());
    store.keepCalls(false);
    lambda.keepRuns(false);
    fakes::LoopbackServer peers({&store, &lambda}, [&served](grpc::ServerBuilder& builder) {
      std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
      interceptors.push_back(std::make_unique<CallCounterFactory>(served));
      builder.experimental().SetInterceptorCreators(std::move(interceptors));
    });
    writeLine(replies, peers.address());
    while (const auto command = readLine(control)) {
      // "config <id>": the device names that configuration.
      if (command->rfind("config ", 0) == 0) {
        device.set_config_id(command->substr(7));
        store.putDevice(device);
        writeLine(replies, "ok");
      } else {
        writeLine(replies, "unknown command");
        code = 1;
      }
    }
  }
  // Skips the exit handlers and stdio buffers copied from the parent by the fork, whose pending
  // output would otherwise appear twice.
  std::_Exit(code);
}

}  // namespace

PeerProcess::PeerProcess() {
  // Mapped shared and before the fork: with a private mapping the child's increments would stay in
  // its own copy.
  void* shared = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return;
  served_ = new (shared) std::atomic<long>(0);
  int down[2], up[2];
  if (::pipe(down) != 0) return;
  if (::pipe(up) != 0) return;
  pid_ = ::fork();
  // Each side closes the ends it does not use. If the child kept down[1], its read of the control
  // pipe would never meet the end.
  if (pid_ == 0) {
    ::close(down[1]);
    ::close(up[0]);
    servePeers(down[0], up[1], *served_);
  }
  ::close(down[0]);
  ::close(up[1]);
  control_ = down[1];
  replies_ = up[0];
  if (pid_ < 0) return;
  if (auto address = readLine(replies_)) address_ = *address;
  if (address_.empty()) std::fprintf(stderr, "the peer process did not start\n");
}

PeerProcess::~PeerProcess() {
  // Has to come before waitpid: the child leaves its loop only when this pipe ends.
  if (control_ >= 0) ::close(control_);
  if (replies_ >= 0) ::close(replies_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  if (served_ != nullptr) ::munmap(served_, sizeof(std::atomic<long>));
}

bool PeerProcess::setDeviceConfig(const std::string& configId) {
  // The id must hold no newline, which would split it into two commands and leave an extra answer
  // for the next call.
  if (!writeLine(control_, "config " + configId)) return false;
  const auto reply = readLine(replies_);
  return reply && *reply == "ok";
}

}  // namespace corvane::bench
