#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace corvane::testing {

// A logger whose lines (plain form, without time stamps) are kept for
// assertions; fatal entries are recorded instead of ending the process.
class LogCapture {
 public:
  explicit LogCapture(logging::Level threshold = logging::Level::Trace);

  logging::Logger& logger() { return logger_; }
  std::vector<std::string> lines() const;
  // The lines that contain `text`.
  std::vector<std::string> linesWith(const std::string& text) const;
  std::vector<int> exits() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<int> exits_;
  logging::Logger logger_;
};

}  // namespace corvane::testing
