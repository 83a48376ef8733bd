#include "http2_front/chunked_body.h"

#include <algorithm>
#include <cstring>

namespace corvane::http2_front::http1 {

namespace {

bool isControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
         (u != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The least length, CRLF included, that a line of which `partial` bytes have
// come without its CRLF can still have.
std::size_t leastLineLength(std::string_view partial) {
  return partial.size() + (partial.ends_with('\r') ? 1 : 2);
}

}  // namespace

ChunkedBody::Step ChunkedBody::feed(std::string& in, std::string& body) {
  if (state_ == State::Ended) return ended_;
  std::string_view rest(in);
  Step step = Step::NeedMore;
  while (step == Step::NeedMore && state_ != State::Ended && !rest.empty()) {
    if (state_ == State::Data) {
      const auto n = static_cast<std::size_t>(std::min<uint64_t>(remaining_, rest.size()));
      body.append(rest.substr(0, n));
      rest.remove_prefix(n);
      remaining_ -= n;
      if (remaining_ == 0) state_ = State::DataEnd;
      continue;
    }
    if (state_ == State::DataEnd) {
      // The CRLF after a chunk's data, judged byte by byte.
      if (rest[0] != '\r' || (rest.size() > 1 && rest[1] != '\n')) {
        step = Step::Malformed;
        break;
      }
      if (rest.size() < 2) break;  // the LF is still to come
      rest.remove_prefix(2);
      state_ = State::SizeLine;
      continue;
    }
    // A chunk line or a trailer line: judged only once it is whole, or once
    // it can no longer end within its bound, so that its bytes may arrive in
    // any pieces. Until then it stays in `in`.
    const bool trailer = state_ == State::Trailers;
    const Step tooLarge = trailer ? Step::TrailersTooLarge : Step::LineTooLong;
    const std::size_t before = trailer ? trailerBytes_ : 0;
    // The part of the line an earlier call found without CRLF is not read
    // again (but for its last byte, a CR perhaps).
    const std::size_t eol = rest.find("\r\n", scanned_ > 0 ? scanned_ - 1 : 0);
    if (eol == std::string_view::npos) {
      if (before + leastLineLength(rest) > maxLine_) step = tooLarge;
      scanned_ = rest.size();
      break;
    }
    scanned_ = 0;
    if (before + eol + 2 > maxLine_) {
      step = tooLarge;
      break;
    }
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    if (trailer) trailerBytes_ += eol + 2;
    step = trailer ? trailerLine(line) : sizeLine(line);
  }
  in.erase(0, in.size() - rest.size());
  if (step != Step::NeedMore) {
    state_ = State::Ended;
    ended_ = step;
    return step;
  }
  if (state_ == State::Ended) {
    ended_ = Step::Done;
    return Step::Done;
  }
  return Step::NeedMore;
}

ChunkedBody::Step ChunkedBody::sizeLine(std::string_view line) {
  std::size_t i = 0;
  uint64_t size = 0;
  for (; i < line.size() && hexValue(line[i]) >= 0; ++i) {
    // Saturates past the body bound: the size is too large either way.
    size = size > maxBody_ ? size : size * 16 + static_cast<uint64_t>(hexValue(line[i]));
  }
  if (i == 0) return Step::Malformed;
  // Chunk extensions are ignored; they must start with ";" (after optional
  // white space) and hold no control character.
  const std::string_view extensions = line.substr(i);
  const std::string_view opened = trimmed(extensions);
  if (!opened.empty() && opened.front() != ';') return Step::Malformed;
  if (std::any_of(extensions.begin(), extensions.end(), isControl)) return Step::Malformed;
  if (size == 0) {
    state_ = State::Trailers;
    return Step::NeedMore;
  }
  if (size > maxBody_ - bodyBytes_) return Step::BodyTooLarge;
  bodyBytes_ += static_cast<std::size_t>(size);
  remaining_ = size;
  state_ = State::Data;
  return Step::NeedMore;
}

ChunkedBody::Step ChunkedBody::trailerLine(std::string_view line) {
  if (line.empty()) {
    state_ = State::Ended;
    return Step::NeedMore;
  }
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return Step::Malformed;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = line.substr(colon + 1);
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) return Step::Malformed;
  if (std::any_of(value.begin(), value.end(), isControl)) return Step::Malformed;
  trailers_.emplace_back(std::string(name), std::string(trimmed(value)));
  return Step::NeedMore;
}

}  // namespace corvane::http2_front::http1
