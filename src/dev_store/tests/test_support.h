#pragma once

// Support code of the development peers' tests: temporary folders, files,
// and the port a peer started with --port 0 reports.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

#include "testing/child_process.h"

namespace corvane::devpeer::testing {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-dev-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

  // Writes `contents` to `name` (folders created as needed); gives the file's path.
  std::string write(const std::string& name, const std::string& contents) const {
    const auto target = path_ / name;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << contents;
    return target.string();
  }

 private:
  std::filesystem::path path_;
};

// Waits for a peer's "Listening" log line and gives the port it names.
inline std::optional<int> waitForPort(corvane::testing::ChildProcess& process) {
  if (!process.waitForStderr("msg=Listening", std::chrono::seconds(60))) return std::nullopt;
  std::smatch match;
  const std::string err = process.stderrSoFar();
  if (!std::regex_search(err, match, std::regex("address=\"127\\.0\\.0\\.1:([0-9]+)\""))) return std::nullopt;
  return std::stoi(match[1].str());
}

}  // namespace corvane::devpeer::testing
