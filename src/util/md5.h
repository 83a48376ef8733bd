#pragma once

#include <array>
#include <string>
#include <string_view>

namespace corvane::util {

// The 16-byte MD5 digest of `bytes`.
std::string md5Digest(std::string_view bytes);

// `bytes` as lower-case hex digits, two a byte: how a digest is written for people.
std::string hexDigits(std::string_view bytes);

}  // namespace corvane::util
