// Reading SMTP replies from the bytes received so far: single and multi-line
// replies, line ends, what is left for the next reply, and every refusal.
#include "smtp/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::smtp {
namespace {

using Status = ReplyParse::Status;

TEST(ParseReply, ReadsTheReplyAtTheStart) {
  struct Case {
    std::string name;
    std::string input;
    Status status;
    // Stays empty for incomplete and malformed input: the parser must not hand out the part it had
    // already read.
    Reply reply{};
    // Counts line ends too. "250 ok\r\n221 bye\r\n" consumes 8 bytes, which leaves "221 bye\r\n"
    // for the next call.
    std::size_t consumed = 0;
    std::string error{};
  };
  // Four bytes of code and space, kMaxLine - 5 letters and the LF make exactly kMaxLine, so the
  // limit includes the line end.
  const std::string longestLine = "250 " + std::string(kMaxLine - 5, 'a') + "\n";
  std::string longestReply;
  // Each line has 1006 bytes, but `total` grows by 1004, leaving out the CRLF. The loop stops when
  // another such line would pass kMaxReply.
  for (std::size_t total = 0; total + 1004 <= kMaxReply; total += 1004) longestReply += "250-" + std::string(1000, 'c') + "\r\n";
  // The division is exact, because here each line is counted with its CRLF.
  const std::size_t longestReplyLines = longestReply.size() / 1006;
  longestReply += "250 end\r\n";
  // Takes off the 9 bytes of "250 end\r\n", adds one more full line and closes the reply again.
  // That extra line is the one the loop above had no room for.
  const std::string tooLongReply = longestReply.substr(0, longestReply.size() - 9) + "250-" + std::string(1000, 'd') +
                                   "\r\n250 end\r\n";
  // A bare code still yields one empty text, not an empty list. A line of kMaxLine bytes without
  // LF is malformed at once, since no line end could fit any more. The row starting with 000 makes
  // sure that code 0 is not mistaken for "no code read yet".
  const std::vector<Case> cases = {
      {"one line", "220 mail.example.com ESMTP\r\n", Status::Complete, {220, {"mail.example.com ESMTP"}}, 28},
      {"several lines", "250-mail.example.com\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n", Status::Complete,
       {250, {"mail.example.com", "STARTTLS", "AUTH PLAIN"}}, 52},
      {"LF line ends", "250-a\n250 b\n", Status::Complete, {250, {"a", "b"}}, 12},
      {"bare code", "250\r\n", Status::Complete, {250, {""}}, 5},
      {"empty texts", "334 \r\n", Status::Complete, {334, {""}}, 6},
      {"one CR taken as the line end's", "250 a\r\r\n", Status::Complete, {250, {"a\r"}}, 8},
      {"the next reply is left", "250 ok\r\n221 bye\r\n", Status::Complete, {250, {"ok"}}, 8},
      {"code 000", "000 zero\r\n", Status::Complete, {0, {"zero"}}, 10},
      {"longest line", longestLine, Status::Complete, {250, {std::string(kMaxLine - 5, 'a')}}, kMaxLine},
      {"longest reply", longestReply, Status::Complete,
       {250, [&] {
          // Built in a lambda because the number of lines is known only at run time.
          std::vector<std::string> lines(longestReplyLines, std::string(1000, 'c'));
          lines.push_back("end");
          return lines;
        }()},
       longestReply.size()},
      {"nothing yet", "", Status::Incomplete},
      {"line without its end", "250 o", Status::Incomplete},
      {"reply without its last line", "250-a\r\n250-b\r\n", Status::Incomplete},
      {"line too long", "250 " + std::string(kMaxLine - 4, 'a'), Status::Malformed, {}, 0, "reply line too long"},
      {"line too long with its end", "250 " + std::string(kMaxLine - 4, 'a') + "\n", Status::Malformed, {}, 0,
       "reply line too long"},
      {"reply too long", tooLongReply, Status::Malformed, {}, 0, "reply too long"},
      {"codes differ", "250-a\r\n251 b\r\n", Status::Malformed, {}, 0, "reply codes differ within one reply \"251 b\""},
      {"codes differ after 000", "000-a\r\n250 b\r\n", Status::Malformed, {}, 0,
       "reply codes differ within one reply \"250 b\""},
      {"short line", "25\r\n", Status::Malformed, {}, 0, "malformed reply \"25\""},
      {"no separator", "250x\r\n", Status::Malformed, {}, 0, "malformed reply \"250x\""},
      {"not digits", "2a0 ok\r\n", Status::Malformed, {}, 0, "malformed reply \"2a0 ok\""},
      {"empty line", "\r\n", Status::Malformed, {}, 0, "malformed reply \"\""},
      {"malformed continuation", "250-a\r\nok\r\n", Status::Malformed, {}, 0, "malformed reply \"ok\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReplyParse parsed = parseReply(c.input);
    EXPECT_EQ(parsed.status, c.status);
    EXPECT_EQ(parsed.reply, c.reply);
    EXPECT_EQ(parsed.consumed, c.consumed);
    EXPECT_EQ(parsed.error, c.error);
  }
}

TEST(ParseReply, TextJoinsTheLines) {
  // The empty middle line keeps its place, hence "; ;". The extra parentheses stop the macro from
  // splitting its arguments at the commas inside the braces.
  EXPECT_EQ((Reply{250, {"mail.example.com", "", "AUTH PLAIN"}}.text()), "mail.example.com; ; AUTH PLAIN");
  EXPECT_EQ((Reply{250, {""}}.text()), "");
}

}  // namespace
}  // namespace corvane::smtp
