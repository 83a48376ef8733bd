/*
 * Collects what a logger writes so that tests can look at it. The logger's output and exit
 * callbacks append to lines_ and exits_ under one mutex, and the readers return copies taken under
 * it, so logging threads can go on meanwhile.
 */
#include "testing/log_capture.h"

namespace corvane::testing {

// The callbacks hold `this`; logger_ is declared last, so the mutex and vectors exist before it
// and outlive it.
LogCapture::LogCapture(logging::Level threshold)
    : logger_(logging::Output{.write =
                                  [this](std::string_view line) {
                                    std::lock_guard lock(mutex_);
                                    lines_.emplace_back(line);
                                    return true;
                                  },
                              .isTerminal = [] { return false; }}) {
  logger_.setLevel(threshold);
  logger_.setFormatOptions({.disableTimestamp = true});
  logger_.setExitFunction([this](int status) {
    std::lock_guard lock(mutex_);
    exits_.push_back(status);
  });
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::linesWith(const std::string& text) const {
  std::vector<std::string> result;
  // Works on the copy from lines(), so the mutex is not held during the search.
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) result.push_back(line);
  }
  return result;
}

std::vector<int> LogCapture::exits() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

// Recorded exits are kept.
void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace corvane::testing
