#include "smtp/reply.h"

namespace corvane::smtp {

std::string Reply::text() const {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

ReplyParse parseReply(std::string_view input) {
  const auto failed = [](std::string error) {
    return ReplyParse{.status = ReplyParse::Status::Malformed, .error = std::move(error)};
  };
  Reply reply;
  std::size_t at = 0;     // where the next line starts
  std::size_t total = 0;  // the lines' bytes so far
  for (;;) {
    const std::string_view rest = input.substr(at);
    const auto end = rest.substr(0, kMaxLine).find('\n');
    if (end == std::string_view::npos) {
      if (rest.size() >= kMaxLine) return failed("reply line too long");
      return ReplyParse{.status = ReplyParse::Status::Incomplete};
    }
    std::string_view line = rest.substr(0, end);
    at += end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    total += line.size();

    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (line.size() < 3 || !digit(line[0]) || !digit(line[1]) || !digit(line[2]) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      return failed("malformed reply \"" + std::string(line) + "\"");
    }
    const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (!reply.lines.empty() && code != reply.code) {
      return failed("reply codes differ within one reply \"" + std::string(line) + "\"");
    }
    reply.code = code;
    reply.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view());
    if (line.size() == 3 || line[3] == ' ') {
      return ReplyParse{.status = ReplyParse::Status::Complete, .reply = std::move(reply), .consumed = at};
    }
    if (total > kMaxReply) return failed("reply too long");
  }
}

}  // namespace corvane::smtp
