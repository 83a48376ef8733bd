#pragma once

// The body of an HTTP/1.1 request sent with "Transfer-Encoding: chunked",
// decoded as its bytes arrive, within bounds. Each decision depends only on
// the bytes received so far, never on how they were split into reads, and
// nothing is held beyond the bounds: the body up to its bound, one chunk
// line, one trailer section.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::http2_front::http1 {

class ChunkedBody {
 public:
  enum class Step {
    NeedMore,          // everything given was taken; the body goes on
    Done,              // the body and its trailer section are whole
    Malformed,         // a chunk line, a chunk's end or a trailer line of the wrong form
    BodyTooLarge,      // the chunks add up to more than the body bound
    LineTooLong,       // a chunk line (size and extensions) longer than the line bound
    TrailersTooLarge,  // a trailer section longer than the line bound
  };

  // `maxBody`: the bound on the decoded body. `maxLine`: the bound on a chunk
  // line and, separately, on the trailer section, each with its CRLFs.
  ChunkedBody(std::size_t maxBody, std::size_t maxLine) : maxBody_(maxBody), maxLine_(maxLine) {}

  // Takes what it can from the front of `in` (erasing it), appending chunk
  // data to `body`. Once it has said anything but NeedMore it takes nothing more.
  Step feed(std::string& in, std::string& body);

  // The trailer fields, name and value, once Done.
  const std::vector<std::pair<std::string, std::string>>& trailers() const { return trailers_; }

 private:
  enum class State { SizeLine, Data, DataEnd, Trailers, Ended };

  Step sizeLine(std::string_view line);
  Step trailerLine(std::string_view line);

  const std::size_t maxBody_;
  const std::size_t maxLine_;
  State state_ = State::SizeLine;
  Step ended_ = Step::NeedMore;
  std::size_t bodyBytes_ = 0;
  uint64_t remaining_ = 0;       // of the current chunk's data
  std::size_t trailerBytes_ = 0;  // of the trailer section taken so far
  std::size_t scanned_ = 0;       // bytes of the unfinished line at the front of the input known to hold no CRLF
  std::vector<std::pair<std::string, std::string>> trailers_;
};

}  // namespace corvane::http2_front::http1
