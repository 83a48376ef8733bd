#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "errors/error.h"

namespace corvane::reconfigcli {

// The file --failed names: the ids go to a new file beside it as they come
// (nothing is kept in memory), and at the end that file is renamed over it,
// so that the file always holds one whole list, the last run's or this one's.
//
// Not safe for concurrent use.
class FailedIdsFile {
 public:
  // Fails with "cannot write <path>: <reason>" when the file beside it cannot
  // be created (the folder does not exist or is not writable, say).
  static Result<std::unique_ptr<FailedIdsFile>> create(const std::string& path);

  // Removes the file beside it unless the list was committed.
  ~FailedIdsFile();
  FailedIdsFile(const FailedIdsFile&) = delete;
  FailedIdsFile& operator=(const FailedIdsFile&) = delete;

  // One id a line. A failure to write is kept for commit to give.
  void add(const std::string& id);

  // Puts the list in place of the file; fails with "cannot write <path>:
  // <reason>" when any write failed or the rename does.
  Status commit();

 private:
  FailedIdsFile(std::string path, std::string temporaryPath, std::FILE* file);

  std::string path_;
  std::string temporaryPath_;
  std::FILE* file_;
  std::optional<int> writeError_;  // errno of the first write that failed
  bool committed_ = false;
};

}  // namespace corvane::reconfigcli
