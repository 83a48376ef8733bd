/*
 * Builds and reads the text id that names a file by its MD5 and length. Building joins the parts
 * unchecked; reading checks each part and gives nothing at the first misfit.
 */
#include "config_diff/pending_file.h"

#include <charconv>

namespace corvane::configdiff {

namespace {

constexpr std::string_view kPrefix = "new:";
constexpr std::size_t kMd5HexLength = 32;

bool isLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string pendingFileId(std::string_view md5Hex, std::size_t length) {
  std::string id(kPrefix);
  id.append(md5Hex);
  id.push_back(':');
  id.append(std::to_string(length));
  return id;
}

std::optional<PendingFile> parsePendingFileId(std::string_view id) {
  if (!id.starts_with(kPrefix)) return std::nullopt;
  id.remove_prefix(kPrefix.size());
  // The 2 is the colon and at least one digit, so `digits` below is never empty and
  // `digits.front()` is valid. The size test must come first to keep `id[32]` in range.
  if (id.size() < kMd5HexLength + 2 || id[kMd5HexLength] != ':') return std::nullopt;
  const std::string_view md5Hex = id.substr(0, kMd5HexLength);
  const std::string_view digits = id.substr(kMd5HexLength + 1);
  if (!isLowerHex(md5Hex)) return std::nullopt;
  // from_chars accepts neither a sign nor spaces; leading zeros are refused so the id has one spelling.
  if (digits.front() < '0' || digits.front() > '9' || (digits.front() == '0' && digits.size() > 1)) return std::nullopt;
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // For "12x" from_chars reads 12 and stops at the x, so `end` falls short; a number too large for
  // size_t is reported in `error`.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return PendingFile{std::string(md5Hex), length};
}

}  // namespace corvane::configdiff
