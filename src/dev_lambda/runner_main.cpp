// corvane-dev-lambda-runner: runs one lambda's handler for corvane-dev-lambda,
// which starts one for every run, often ahead of it (see runner_process.h
// and the protocol in runner_protocol.h). It sets its own limits before it
// reads or runs anything, then waits for its request, and dies with the
// thread of the service that started it.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "dev_lambda/lua_sandbox.h"
#include "dev_lambda/runner_protocol.h"

// AddressSanitizer reserves terabytes of address space for its shadow memory
// at start, so a runner built with it cannot live under an address-space
// limit of a few hundred MiB. Such a runner goes without RLIMIT_AS; the
// interpreter's allocator budget and the answer's bound, counted as it is
// built, still hold its memory.
#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

namespace runner = corvane::devlambda::runner;

constexpr std::string_view kCommand = "corvane-dev-lambda-runner";

// The answer when the address space runs out, made before the handler runs
// so that writing it needs no memory; and whether a result was written.
std::string* outOfAddressSpace = nullptr;
bool resultWritten = false;

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) _exit(4);  // the service is gone
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Memory can run out where no handler can catch it: the JSON tree, for one,
// allocates while it is destroyed, and a destructor cannot throw. The run
// then ends with its answer of memory exhausted rather than a crash.
[[noreturn]] void onTerminate() {
  if (outOfAddressSpace != nullptr && !resultWritten) {
    if (const std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::bad_alloc&) {
        writeAll(STDOUT_FILENO, *outOfAddressSpace);
        _exit(0);
      } catch (...) {
      }
    }
  }
  std::abort();
}

int refuse(const std::string& message) {
  const std::string line = std::string(kCommand) + ": " + message + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return 2;
}

bool setLimit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  return ::setrlimit(resource, &limit) == 0;
}

// No core files (SIGXCPU would write one); CPU time with SIGXCPU at the
// limit and SIGKILL a second later; the address space, unless sanitized.
bool limitThisProcess(const runner::Arguments& arguments) {
  const auto cpu = static_cast<rlim_t>(std::max<std::chrono::seconds::rep>(arguments.limits.cpu.count(), 1));
  if (!setLimit(RLIMIT_CORE, 0, 0) || !setLimit(RLIMIT_CPU, cpu, cpu + 1)) return false;
#ifndef CORVANE_ADDRESS_SANITIZER
  if (arguments.addressSpaceBytes > 0 &&
      !setLimit(RLIMIT_AS, arguments.addressSpaceBytes, arguments.addressSpaceBytes)) {
    return false;
  }
#endif
  return true;
}

std::string readAll(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  return bytes;
}

int run(const runner::Arguments& arguments) {
  const auto request = runner::decodeRequest(readAll(STDIN_FILENO));
  if (!request) return refuse("malformed request on standard input");

  corvane::devlambda::HandlerRun run;
  run.script = request->script;
  run.chunkName = request->chunkName;
  run.eventJson = request->eventJson;
  run.limits = arguments.limits;
  run.deadline = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                        request->deadline - std::chrono::steady_clock::now());
  run.print = [](std::string_view line) { writeAll(STDOUT_FILENO, runner::encodeFrame(runner::FrameKind::Print, line)); };

  static std::string exhausted = runner::encodeFailure(
      grpc::StatusCode::RESOURCE_EXHAUSTED, request->chunkName + " exceeded the runner's address space of " +
                                                std::to_string(arguments.addressSpaceBytes) + " bytes");
  outOfAddressSpace = &exhausted;
  std::set_terminate(onTerminate);

  std::string result;
  try {
    const auto answer = corvane::devlambda::runHandler(run);
    if (!answer) {
      const grpc::Status status = answer.error().toGrpcStatus();
      result = runner::encodeFailure(status.error_code(), status.error_message());
    } else if (answer->has_value()) {
      result = runner::encodeFrame(runner::FrameKind::Answer, **answer);
    } else {
      result = runner::encodeFrame(runner::FrameKind::NoAnswer, "");
    }
  } catch (const std::bad_alloc&) {
    result.clear();
  }
  writeAll(STDOUT_FILENO, result.empty() ? exhausted : result);
  resultWritten = true;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto arguments = runner::parseArguments(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!arguments) return refuse(error);
  // Dies with the service's thread that started it; it may have gone already.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != arguments->parentPid) {
    return refuse("the service that started the runner is gone");
  }
  if (!limitThisProcess(*arguments)) return refuse(std::string("cannot set limits: ") + std::strerror(errno));
  // Nothing but standard input, output and error stays open.
  ::close_range(3, ~0U, 0);
  return run(*arguments);
}
