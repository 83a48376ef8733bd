#pragma once

// Support code of the development peers' tests: the port a peer started
// with --port 0 reports.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace corvane::devpeer::testing {

using corvane::testing::TempDir;

// Waits for a peer's "Listening" log line and gives the port it names.
inline std::optional<int> waitForPort(corvane::testing::ChildProcess& process) {
  if (!process.waitForStderr("msg=Listening", std::chrono::seconds(60))) return std::nullopt;
  std::smatch match;
  const std::string err = process.stderrSoFar();
  if (!std::regex_search(err, match, std::regex("address=\"127\\.0\\.0\\.1:([0-9]+)\""))) return std::nullopt;
  return std::stoi(match[1].str());
}

}  // namespace corvane::devpeer::testing
