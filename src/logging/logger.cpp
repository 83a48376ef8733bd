/*
 * Carries an entry from the threshold check through the hooks to one output line, then ends the
 * process for fatal and panic entries. One mutex covers the hook list, another the format options,
 * the cached terminal answer and the exit function. A hook's `fire` and the exit function are
 * called with neither held, so both may call back into the logger.
 */
#include "logging/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace corvane::logging {

Output Output::standardError() {
  return Output{
      .write =
          [](std::string_view bytes) {
            // One call may take only part of the bytes, so the loop goes on with the rest; an
            // interrupted call is retried, and any other error or a result of 0 gives up.
            while (!bytes.empty()) {
              const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
              if (n < 0 && errno == EINTR) continue;
              if (n <= 0) return false;
              bytes.remove_prefix(static_cast<std::size_t>(n));
            }
            return true;
          },
      .isTerminal = [] { return ::isatty(STDERR_FILENO) == 1; },
  };
}

Logger::Logger(Output output)
    : output_(std::move(output)), start_(std::chrono::system_clock::now()), exit_([](int status) {
        std::_Exit(status);
      }) {}

Logger::~Logger() {
  // Declared outside the locked block, so the hooks are released after the mutex is, and a hook's
  // destructor may still log.
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    std::lock_guard lock(hooksMutex_);
    hooks.swap(hooks_);
  }
}

void Logger::reportHookFailure(std::string_view message) const {
  std::lock_guard lock(writeMutex_);
  output_.write("Failed to fire hook: " + std::string(message) + "\n");
}

void Logger::setFormatOptions(FormatOptions options) {
  std::lock_guard lock(writeMutex_);
  format_ = options;
}

void Logger::addHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(hooksMutex_);
  hooks_.push_back(std::move(hook));
}

void Logger::setExitFunction(std::function<void(int)> exit) {
  std::lock_guard lock(writeMutex_);
  exit_ = std::move(exit);
}

void Logger::write(Level level, std::string message, const Fields& fields) const {
  if (!enabled(level)) return;
  Entry entry{.time = std::chrono::system_clock::now(), .level = level, .message = std::move(message),
              .fields = fields};

  // Shared copies keep the matching hooks alive, in the order they were added, once the lock is
  // gone.
  std::vector<std::shared_ptr<Hook>> firing;
  {
    std::lock_guard lock(hooksMutex_);
    for (const auto& hook : hooks_) {
      const auto levels = hook->levels();
      if (std::find(levels.begin(), levels.end(), level) != levels.end()) firing.push_back(hook);
    }
  }
  for (const auto& hook : firing) {
    if (auto failure = hook->fire(entry)) {
      output_.write("Failed to fire hook: " + *failure + "\n");
      break;
    }
  }

  std::function<void(int)> exit;
  {
    std::lock_guard lock(writeMutex_);
    if (!terminal_) terminal_ = output_.isTerminal && output_.isTerminal();
    const std::string line =
        *terminal_ ? formatTerminalLine(entry, format_, start_) : formatPlainLine(entry, format_);
    if (!output_.write(line)) {
      output_.write("Failed writing log line: " + std::string(std::strerror(errno)) + "\n");
    }
    // Copied under the lock but called after it, since an exit function that logs would otherwise
    // deadlock on this mutex.
    if (level == Level::Fatal) exit = exit_;
  }
  if (level == Level::Fatal) {
    exit(1);
  } else if (level == Level::Panic) {
    std::abort();
  }
}

Logger& standardLogger() {
  static Logger logger;
  return logger;
}

}  // namespace corvane::logging
