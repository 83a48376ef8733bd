// Arbitrary bytes as what an SMTP server sends, read reply after reply the
// way the client reads them. Every reply read has a code of three digits that
// starts each of its lines; it took whole lines, the last one ended by its
// line end, and the bytes before that line end are not yet a reply; the
// bytes after it do not change it; written out again as lines it reads back
// the same. A refusal says why.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "smtp/reply.h"
#include "testing/fuzz_check.h"

namespace {

using corvane::smtp::kMaxLine;
using corvane::smtp::parseReply;
using corvane::smtp::Reply;
using corvane::smtp::ReplyParse;
using corvane::testing::fuzzFailure;

std::string codeText(int code) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%03d", code);
  return digits;
}

// The reply as a server would send it: LF line ends, but CRLF where the text
// ends in CR (which the reader would otherwise take for part of the line end).
std::string format(const Reply& reply) {
  std::string out;
  for (std::size_t i = 0; i < reply.lines.size(); ++i) {
    const std::string& text = reply.lines[i];
    out += codeText(reply.code) + (i + 1 == reply.lines.size() ? " " : "-") + text;
    out += !text.empty() && text.back() == '\r' ? "\r\n" : "\n";
  }
  return out;
}

bool knownError(const std::string& error) {
  for (const std::string_view start : {"malformed reply \"", "reply codes differ within one reply \""}) {
    if (error.rfind(start, 0) == 0 && error.back() == '"') return true;
  }
  return error == "reply line too long" || error == "reply too long";
}

void checkReply(std::string_view input, const ReplyParse& parsed) {
  const Reply& reply = parsed.reply;
  if (parsed.consumed == 0 || parsed.consumed > input.size() || input[parsed.consumed - 1] != '\n') {
    fuzzFailure("a reply that does not end with a line end", input);
  }
  if (reply.code < 0 || reply.code > 999 || reply.lines.empty()) fuzzFailure("a reply without code or lines", input);

  const std::string_view taken = input.substr(0, parsed.consumed);
  const std::string code = codeText(reply.code);
  std::size_t lines = 0;
  for (std::size_t at = 0; at < taken.size(); ++lines) {
    const std::size_t end = taken.find('\n', at);
    if (end - at + 1 > kMaxLine) fuzzFailure("a line longer than allowed", taken.substr(at, end - at));
    if (taken.substr(at, 3) != code) fuzzFailure("a line without the reply's code", taken.substr(at, end - at));
    at = end + 1;
  }
  if (lines != reply.lines.size()) fuzzFailure("the reply's lines are not the lines taken", taken);

  const ReplyParse alone = parseReply(taken);
  if (alone.status != ReplyParse::Status::Complete || alone.reply != reply || alone.consumed != parsed.consumed) {
    fuzzFailure("the bytes after a reply change it", taken);
  }
  if (parseReply(taken.substr(0, taken.size() - 1)).status != ReplyParse::Status::Incomplete) {
    fuzzFailure("a reply decided before its last line end", taken);
  }

  const std::string formatted = format(reply);
  const ReplyParse again = parseReply(formatted);
  if (again.status != ReplyParse::Status::Complete || again.reply != reply || again.consumed != formatted.size()) {
    fuzzFailure("the reply written as lines reads back otherwise", formatted + " <- " + std::string(taken));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const ReplyParse parsed = parseReply(input);
    switch (parsed.status) {
      case ReplyParse::Status::Incomplete:
        if (input.find('\n') == std::string_view::npos && input.size() >= kMaxLine) {
          fuzzFailure("a line longer than allowed waits for more", input.substr(0, 64));
        }
        return 0;
      case ReplyParse::Status::Malformed:
        if (!knownError(parsed.error)) fuzzFailure("a refusal without its reason", parsed.error);
        return 0;
      case ReplyParse::Status::Complete:
        checkReply(input, parsed);
        input.remove_prefix(parsed.consumed);
        break;
    }
  }
}
