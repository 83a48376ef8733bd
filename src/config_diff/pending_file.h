#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::configdiff {

// A file that a generated configuration refers to but the Store does not keep
// yet. Until it is uploaded it has no record id, so the configuration names it
// by its content: "new:<32 lowercase hex digits of its MD5>:<length in bytes>".
struct PendingFile {
  std::string md5Hex;
  std::size_t length = 0;

  bool operator==(const PendingFile&) const = default;
};

// The placeholder id of a pending file. `md5Hex` is expected to be 32
// lowercase hex digits; it is used as given.
std::string pendingFileId(std::string_view md5Hex, std::size_t length);

// The pending file that `id` names, or nothing when `id` is not exactly in the
// form pendingFileId writes (so that every id accepted here is written back
// unchanged: no upper-case digits, no leading zeros, no sign).
std::optional<PendingFile> parsePendingFileId(std::string_view id);

}  // namespace corvane::configdiff
