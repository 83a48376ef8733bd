#include "http2_front/chunked_body.h"

#include <gmock/gmock.h>

#include <string>
#include <utility>
#include <vector>

namespace corvane::http2_front::http1 {
namespace {

using Step = ChunkedBody::Step;
using Trailers = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
  Step step;
  std::string body;
  Trailers trailers;
  std::string left;  // what follows the body, left for the next request
};

// Feeds `bytes` in pieces of `piece` bytes (0: at once) until the decoder
// says anything but NeedMore or the bytes run out.
Outcome decode(const std::string& bytes, std::size_t piece, std::size_t maxBody = 64, std::size_t maxLine = 32) {
  ChunkedBody decoder(maxBody, maxLine);
  Outcome out{Step::NeedMore, "", {}, ""};
  std::string in;
  for (std::size_t at = 0; at < bytes.size() && out.step == Step::NeedMore;) {
    const std::size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - at);
    in.append(bytes, at, n);
    at += n;
    out.step = decoder.feed(in, out.body);
    if (out.step == Step::Done) {
      in.append(bytes, at, std::string::npos);
      break;
    }
  }
  out.trailers = decoder.trailers();
  out.left = in;
  return out;
}

TEST(ChunkedBodyTest, DecidesTheSameHoweverTheBytesArrive) {
  const struct {
    std::string name;
    std::string bytes;
    Step step;
    std::string body;
    Trailers trailers;
    std::string left;
  } cases[] = {
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", Step::Done, "abcde", {}, ""},
      {"the next request stays", "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n", Step::Done, "x", {}, "GET / HTTP/1.1\r\n"},
      {"hex sizes, leading zeros", "00A\r\n0123456789\r\n000\r\n\r\n", Step::Done, "0123456789", {}, ""},
      {"extensions are ignored", "2;a=b;c=\"d e\"\r\nhi\r\n0;last\r\n\r\n", Step::Done, "hi", {}, ""},
      {"trailers", "1\r\nx\r\n0\r\nA: 1\r\nb-c:  two \r\n\r\n", Step::Done, "x", {{"A", "1"}, {"b-c", "two"}}, ""},
      {"no size", ";a\r\n", Step::Malformed, "", {}, ""},
      {"not hex", "g\r\n", Step::Malformed, "", {}, ""},
      {"junk after the size", "2 x\r\nhi\r\n", Step::Malformed, "", {}, ""},
      {"a control character in an extension", "2;a\x01\r\nhi\r\n", Step::Malformed, "", {}, ""},
      {"a bare CR in a chunk line", "2;a\rb\r\nhi\r\n", Step::Malformed, "", {}, ""},
      {"data not ended by CRLF", "2\r\nhiX", Step::Malformed, "hi", {}, ""},
      {"data ended by CR and not LF", "2\r\nhi\rX", Step::Malformed, "hi", {}, ""},
      {"a trailer line without a colon", "0\r\nnocolon\r\n\r\n", Step::Malformed, "", {}, ""},
      {"a trailer name that is no token", "0\r\na b: c\r\n\r\n", Step::Malformed, "", {}, ""},
      {"chunks past the body bound", "40\r\n" + std::string(64, 'x') + "\r\n1\r\n", Step::BodyTooLarge,
       std::string(64, 'x'), {}, ""},
      {"a size far past the bound", "ffffffffffffffffffffffff\r\n", Step::BodyTooLarge, "", {}, ""},
      // A chunk line of 32 bytes with its CRLF fits; 33 do not, whether or
      // not they are well formed and whether or not the CRLF has come.
      {"a chunk line at the bound", "1;" + std::string(28, 'e') + "\r\nx\r\n0\r\n\r\n", Step::Done, "x", {}, ""},
      {"a chunk line over the bound", "1;" + std::string(29, 'e') + "\r\nx\r\n", Step::LineTooLong, "", {}, ""},
      {"a malformed chunk line over the bound", "1;" + std::string(29, '\x01') + "\r\n", Step::LineTooLong, "",
       {}, ""},
      {"an endless chunk line", "1;" + std::string(100, 'e'), Step::LineTooLong, "", {}, ""},
      // An extension with an open quote: the line still ends at its CRLF.
      {"an unclosed quote", "5;a=\"x\r\nhello\r\n0\r\n\r\n", Step::Done, "hello", {}, ""},
      {"trailers at the bound", "0\r\n" + std::string(26, 'n') + ":v\r\n\r\n", Step::Done, "",
       {{std::string(26, 'n'), "v"}}, ""},
      {"trailers over the bound", "0\r\n" + std::string(27, 'n') + ":v\r\n\r\n", Step::TrailersTooLarge, "", {}, ""},
      {"endless trailers", "0\r\n" + std::string(100, 'n'), Step::TrailersTooLarge, "", {}, ""},
      {"not yet whole", "5\r\nhel", Step::NeedMore, "hel", {}, ""},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      const Outcome out = decode(c.bytes, piece);
      const std::string what = c.name + ", in pieces of " + std::to_string(piece);
      EXPECT_EQ(out.step, c.step) << what;
      if (c.step == Step::Done || c.step == Step::NeedMore) {
        EXPECT_EQ(out.body, c.body) << what;
        EXPECT_EQ(out.trailers, c.trailers) << what;
      }
      if (c.step == Step::Done) {
        EXPECT_EQ(out.left, c.left) << what;
      }
    }
  }
}

TEST(ChunkedBodyTest, HoldsNoMoreThanOneLineOfWhatItHasNotDecided) {
  // Bytes that never end a chunk line are refused once the line cannot fit,
  // not kept: the buffer never grows past the line bound.
  ChunkedBody decoder(1 << 20, 32);
  std::string in;
  std::string body;
  Step step = Step::NeedMore;
  std::size_t fed = 0;
  while (step == Step::NeedMore && fed < 1000) {
    in += 'e';
    ++fed;
    step = decoder.feed(in, body);
    EXPECT_LE(in.size(), 32u);
  }
  EXPECT_EQ(step, Step::LineTooLong);
  EXPECT_EQ(fed, 31u);  // 31 bytes and a CRLF would be 33
  EXPECT_EQ(decoder.feed(in, body), Step::LineTooLong) << "the decision stays";
}

}  // namespace
}  // namespace corvane::http2_front::http1
