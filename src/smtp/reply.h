#pragma once

// SMTP replies (RFC 5321, section 4.2) as the client reads them from the
// bytes a server sends. No I/O: the client hands over what it has received.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::smtp {

// The longest reply line, its line end included, and the most the lines of
// one multi-line reply may hold in all (without their line ends) before its
// last line.
inline constexpr std::size_t kMaxLine = 4096;
inline constexpr std::size_t kMaxReply = 64 * 1024;

struct Reply {
  int code = 0;                      // the three digits every line starts with
  std::vector<std::string> lines{};  // the text of each line, after the code and separator

  // The lines' texts joined with "; ".
  std::string text() const;
  bool operator==(const Reply&) const = default;
};

// What the bytes received so far make of the next reply.
struct ReplyParse {
  enum class Status {
    Complete,    // `reply` is the next reply; it took the first `consumed` bytes
    Incomplete,  // the bytes end before the reply does: more must be read
    Malformed,   // the bytes cannot begin a reply: `error` says why
  };
  Status status = Status::Incomplete;
  Reply reply{};
  std::size_t consumed = 0;
  std::string error{};
};

// Reads the reply at the start of `input`: "xyz-text" lines up to the last
// "xyz text" (or bare "xyz") line, each ended by LF or CRLF, all with the same
// three digits. Errors: `malformed reply "<line>"` for a line that is not of
// that form, `reply codes differ within one reply "<line>"`, `reply line too
// long` when kMaxLine bytes hold no line end, and `reply too long` when the
// lines so far hold more than kMaxReply bytes and the reply goes on.
ReplyParse parseReply(std::string_view input);

}  // namespace corvane::smtp
