// Reading replies from the bytes a server sends: every RESP2 form, replies
// split across reads, protocol errors, and the bound on array lengths.
#include "redis/reply_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::redis::detail {
namespace {

Reply text(Reply::Type type, std::string value) { return Reply{.type = type, .text = std::move(value)}; }
Reply integer(long long value) { return Reply{.type = Reply::Type::Integer, .integer = value}; }
// A default-constructed Reply is the nil one, expected for both "$-1" and "*-1".
Reply nil() { return Reply{}; }
Reply array(std::vector<Reply> elements) { return Reply{.type = Reply::Type::Array, .elements = std::move(elements)}; }

// What one run over the input gave. Replies completed before an error stay in the list, so a case
// can expect both.
struct Outcome {
  std::vector<Reply> replies;
  std::optional<std::string> error;
  bool unread = false;  // bytes left over once the replies are taken
};

// Feeds `bytes` in pieces of `piece` bytes (all at once when 0), taking every
// reply as soon as it is complete.
Outcome readAll(const std::string& bytes, std::size_t piece) {
  ReplyReader reader;
  EXPECT_TRUE(reader.valid());
  Outcome outcome;
  // Empty input makes the step 0, but then the loop below never runs, so it cannot spin.
  const std::size_t step = piece == 0 ? bytes.size() : piece;
  for (std::size_t at = 0; at < bytes.size() && !outcome.error; at += step) {
    if (!reader.feed(std::string_view(bytes).substr(at, step))) {
      outcome.error = reader.error();
      break;
    }
    // One piece can complete several replies, so they are drained before the next feed. A false
    // from next is a protocol error, while true with an empty reply means more bytes are needed.
    for (;;) {
      std::optional<Reply> reply;
      if (!reader.next(reply)) {
        EXPECT_FALSE(reply);
        outcome.error = reader.error();
        EXPECT_FALSE(reader.next(reply)) << "no reply comes after a protocol error";
        break;
      }
      if (!reply) break;
      outcome.replies.push_back(std::move(*reply));
    }
  }
  outcome.unread = reader.hasUnread();
  return outcome;
}

TEST(ReplyReader, ReadsEveryFormWholeOrInPieces) {
  using T = Reply::Type;
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<Reply> replies;
    std::optional<std::string> error{};
    bool unread = false;
  };
  // The binary-safe row passes explicit lengths because its NUL byte would end a plain literal: 4
  // bytes of header, 5 of data and 2 of line end make 11. The smallest integer is written as a
  // subtraction, since its magnitude does not fit a long long. An unfinished bulk string leaves
  // bytes unread, but an unfinished array whose elements so far are complete does not.
  const std::vector<Case> cases = {
      {"status", "+OK\r\n", {text(T::Status, "OK")}},
      {"status keeps a lone CR", "+a\rb\r\r\n", {text(T::Status, "a\rb\r")}},
      {"error", "-ERR unknown command 'FOO'\r\n", {text(T::Error, "ERR unknown command 'FOO'")}},
      {"integer", ":1000\r\n", {integer(1000)}},
      {"integer limits", ":9223372036854775807\r\n:-9223372036854775808\r\n",
       {integer(9223372036854775807LL), integer(-9223372036854775807LL - 1)}},
      {"bulk string", "$6\r\nfoobar\r\n", {text(T::String, "foobar")}},
      {"bulk string is binary-safe", std::string("$5\r\n\0\r\n\xff\n\r\n", 11),
       {text(T::String, std::string("\0\r\n\xff\n", 5))}},
      {"empty bulk string", "$0\r\n\r\n", {text(T::String, "")}},
      {"nil bulk string", "$-1\r\n", {nil()}},
      {"nil array", "*-1\r\n", {nil()}},
      {"empty array", "*0\r\n", {array({})}},
      {"nested array", "*3\r\n:1\r\n*2\r\n$1\r\na\r\n$-1\r\n+x\r\n",
       {array({integer(1), array({text(T::String, "a"), nil()}), text(T::Status, "x")})}},
      {"several replies", "+OK\r\n:2\r\n$-1\r\n", {text(T::Status, "OK"), integer(2), nil()}},
      {"an incomplete reply waits", "+OK\r\n$10\r\nabc", {text(T::Status, "OK")}, std::nullopt, true},
      // hiredis takes the elements of an array as they come.
      {"an incomplete array waits", "*2\r\n:1\r\n", {}, std::nullopt, false},
      {"unknown type byte", "+OK\r\n!oops\r\n", {text(T::Status, "OK")}, "Protocol error, got \"!\" as reply type byte"},
      {"bad bulk length", "$abc\r\n", {}, "Bad bulk string length"},
      {"negative bulk length", "$-5\r\n", {}, "Bulk string length out of range"},
      {"negative array length", "*-2\r\n", {}, "Multi-bulk length out of range"},
      {"bad integer", ":12x\r\n", {}, "Bad integer value"},
      {"array longer than hiredis allows", "*3000000000\r\n", {}, "Multi-bulk length out of range"},
      {"array longer than the bound", "*1048577\r\n", {}, "multi-bulk length 1048577 out of range (at most 1048576)"},
      {"nested array longer than the bound", ":1\r\n*1\r\n*2147483647\r\n", {integer(1)},
       "multi-bulk length 2147483647 out of range (at most 1048576)"},
  };
  for (const auto& c : cases) {
    // The expected outcome is the same for every piece size. Pieces of one byte split the input at
    // each possible place, including between CR and LF and inside a length.
    for (const std::size_t piece : {0, 1, 3}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      const Outcome outcome = readAll(c.bytes, piece);
      EXPECT_EQ(outcome.replies, c.replies);
      EXPECT_EQ(outcome.error, c.error);
      // After an error the unread flag is not compared, so the error rows leave it at its default.
      if (!c.error) {
        EXPECT_EQ(outcome.unread, c.unread);
      }
    }
  }
}

// The bound is inclusive: an array of exactly kMaxReplyElements is read, while the table above has
// 1048577 refused against a limit of 1048576.
TEST(ReplyReader, ReadsAnArrayOfTheBoundsLength) {
  std::string bytes = "*" + std::to_string(kMaxReplyElements) + "\r\n";
  for (int i = 0; i < kMaxReplyElements; ++i) bytes += ":7\r\n";
  const Outcome outcome = readAll(bytes, 0);
  // These two must stop the test on failure, because an error has no text to print unless it is
  // set and replies[0] needs an element.
  ASSERT_FALSE(outcome.error) << *outcome.error;
  ASSERT_EQ(outcome.replies.size(), 1u);
  EXPECT_EQ(outcome.replies[0], array(std::vector<Reply>(kMaxReplyElements, integer(7))));
}

// The limit applies to the bytes pending for a reply, not to all bytes fed. Two events come to 98
// bytes, over the limit of 64, yet pass because the first is taken out before the second builds
// up.
TEST(ReplyReader, BoundsTheBytesOfAReplyWhenAsked) {
  struct Case {
    std::string bytes;
    std::size_t piece;
    std::optional<std::string> error;  // none: the replies are read
  };
  const std::string event = "*3\r\n$7\r\nmessage\r\n$14\r\n+switch-master\r\n$5\r\nhello\r\n";
  const Case cases[] = {
      {event, 0, std::nullopt},                                            // 50 bytes at once
      {event + event, 7, std::nullopt},                                    // in pieces, each reply under the bound
      {"$100\r\n" + std::string(100, 'x') + "\r\n", 0, "reply longer than 64 bytes"},
      {"$100\r\n" + std::string(100, 'x') + "\r\n", 5, "reply longer than 64 bytes"},  // refused while it comes
  };
  for (const auto& c : cases) {
    ReplyReader reader;
    // Set before the first feed, so that the limit already holds for the first piece.
    reader.limitPendingBytes(64);
    std::optional<std::string> error;
    std::size_t replies = 0;
    const std::size_t step = c.piece == 0 ? c.bytes.size() : c.piece;
    for (std::size_t at = 0; at < c.bytes.size() && !error; at += step) {
      if (!reader.feed(std::string_view(c.bytes).substr(at, step))) {
        error = reader.error();
        break;
      }
      // Stops when no complete reply is left or on failure. A failure of next is not recorded
      // here, so the expected error has to come from feed. The same optional is reused, so next
      // must empty it when nothing is ready or the loop would not end.
      for (std::optional<Reply> reply; reader.next(reply) && reply;) ++replies;
    }
    EXPECT_EQ(error, c.error) << c.bytes.size() << " bytes in pieces of " << c.piece;
    if (!c.error) {
      // Works only while the accepted rows consist of whole events: 49 / 49 expects one reply, 98
      // / 49 expects two.
      EXPECT_EQ(replies, c.bytes.size() / event.size());
    } else {
      std::optional<Reply> reply;
      EXPECT_FALSE(reader.next(reply));  // nothing more comes
    }
  }
}

}  // namespace
}  // namespace corvane::redis::detail
