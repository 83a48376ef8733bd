/*
 * Turns what the service and its runner exchange into bytes and back: limits as "--name=value"
 * arguments, the request as one block of length-prefixed texts, prints and results as a stream of
 * frames. Writing and parsing arguments share one table, so their names and formats cannot drift
 * apart. A request must be decoded in one piece, whereas FrameReader takes bytes as they arrive:
 * append, then next until it yields nothing. Malformed input gives an empty optional, not an
 * exception.
 */
#include "dev_lambda/runner_protocol.h"

#include <charconv>
#include <functional>

namespace corvane::devlambda::runner {
namespace {

// Most significant byte first; bits above the given width are dropped, so the width must hold the
// value. 300 in 4 bytes is 00 00 01 2C.
void appendBigEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

std::uint64_t readBigEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  // Without the unsigned cast, a byte such as 0xFF could sign-extend and set every higher bit.
  for (char byte : bytes) value = (value << 8) | static_cast<unsigned char>(byte);
  return value;
}

template <typename T>
bool parseNumber(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "12ms" stops early and is refused, as is a value too large
  // for T.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Each argument: its name, how it is written, and how it is read back.
struct Field {
  std::string_view name;
  std::function<std::string(const Arguments&)> write;
  std::function<bool(std::string_view, Arguments&)> read;
};

template <typename T>
Field numberField(std::string_view name, T Arguments::*member) {
  return {name, [member](const Arguments& a) { return std::to_string(a.*member); },
          [member](std::string_view text, Arguments& a) { return parseNumber(text, a.*member); }};
}

template <typename T>
Field limitField(std::string_view name, T SandboxLimits::*member) {
  return {name, [member](const Arguments& a) { return std::to_string(a.limits.*member); },
          [member](std::string_view text, Arguments& a) { return parseNumber(text, a.limits.*member); }};
}

template <typename Duration>
Field durationField(std::string_view name, Duration SandboxLimits::*member) {
  return {name, [member](const Arguments& a) { return std::to_string((a.limits.*member).count()); },
          [member](std::string_view text, Arguments& a) {
            // The bare count is in Duration's own unit, which only the field's name tells. Parsing
            // into a local leaves the limit untouched on failure.
            typename Duration::rep count = 0;
            if (!parseNumber(text, count)) return false;
            a.limits.*member = Duration(count);
            return true;
          }};
}

// Order matters beyond looks: Runner::takeSpare compares whole argument lists, so equal limits
// must give equal lists. A limit not listed here never reaches the runner.
const std::vector<Field>& fields() {
  static const std::vector<Field> all = {
      numberField("parent-pid", &Arguments::parentPid),
      numberField("address-space-bytes", &Arguments::addressSpaceBytes),
      limitField("memory-bytes", &SandboxLimits::memoryBytes),
      limitField("instructions", &SandboxLimits::instructions),
      durationField("wall-clock-ms", &SandboxLimits::wallClock),
      durationField("cpu-seconds", &SandboxLimits::cpu),
      limitField("answer-bytes", &SandboxLimits::answerBytes),
      limitField("print-bytes", &SandboxLimits::printBytes),
      limitField("error-text-bytes", &SandboxLimits::errorTextBytes),
  };
  return all;
}

}  // namespace

std::vector<std::string> toArguments(const Arguments& arguments) {
  std::vector<std::string> args;
  for (const Field& field : fields()) args.push_back("--" + std::string(field.name) + "=" + field.write(arguments));
  return args;
}

// Arguments may come in any order, but each field must appear; when one is repeated, the last
// value wins.
std::optional<Arguments> parseArguments(const std::vector<std::string>& args, std::string& error) {
  Arguments arguments;
  std::vector<bool> seen(fields().size(), false);
  for (const std::string& arg : args) {
    const auto equals = arg.find('=');
    bool known = false;
    for (std::size_t i = 0; i < fields().size() && !known; ++i) {
      const Field& field = fields()[i];
      // Once "--" and '=' are both found, equals is at least 2, so equals - 2 cannot wrap. For
      // "--cpu-seconds=2", equals is 13 and the 11 characters from 2 are the name.
      if (arg.size() < 2 || arg.compare(0, 2, "--") != 0 || equals == std::string::npos ||
          std::string_view(arg).substr(2, equals - 2) != field.name) {
        continue;
      }
      known = true;
      if (!field.read(std::string_view(arg).substr(equals + 1), arguments)) {
        error = "malformed argument " + arg;
        return std::nullopt;
      }
      seen[i] = true;
    }
    if (!known) {
      error = "unknown argument " + arg;
      return std::nullopt;
    }
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) {
      error = "missing argument --" + std::string(fields()[i].name);
      return std::nullopt;
    }
  }
  return arguments;
}

std::string encodeRequest(std::chrono::steady_clock::time_point deadline, std::string_view chunkName,
                          std::string_view script, std::string_view eventJson) {
  std::string out;
  out.reserve(32 + chunkName.size() + script.size() + eventJson.size());
  // An absolute steady-clock time works across processes because Linux's monotonic clock is common
  // to the machine; it would mean nothing on another host.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  appendBigEndian(out, static_cast<std::uint64_t>(ns), 8);
  for (std::string_view blob : {chunkName, script, eventJson}) {
    appendBigEndian(out, blob.size(), 8);
    out.append(blob);
  }
  return out;
}

std::optional<Request> decodeRequest(std::string_view bytes) {
  Request request;
  if (bytes.size() < 8) return std::nullopt;
  const auto ns = static_cast<std::int64_t>(readBigEndian(bytes.substr(0, 8)));
  request.deadline = std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
  bytes.remove_prefix(8);
  for (std::string* blob : {&request.chunkName, &request.script, &request.eventJson}) {
    if (bytes.size() < 8) return std::nullopt;
    const std::uint64_t size = readBigEndian(bytes.substr(0, 8));
    bytes.remove_prefix(8);
    // Must precede remove_prefix, which is undefined past the end; substr alone would quietly
    // shorten the text.
    if (size > bytes.size()) return std::nullopt;
    blob->assign(bytes.substr(0, size));
    bytes.remove_prefix(size);
  }
  // With the length checks, this accepts only an exact request: one cut off midway or with bytes
  // left over is refused.
  if (!bytes.empty()) return std::nullopt;
  return request;
}

// One kind byte, four length bytes, then the payload, which must stay below 4 GiB: "hi" makes a
// 7-byte frame.
std::string encodeFrame(FrameKind kind, std::string_view payload) {
  std::string out;
  out.reserve(5 + payload.size());
  out += static_cast<char>(kind);
  appendBigEndian(out, payload.size(), 4);
  out.append(payload);
  return out;
}

std::string encodeFailure(grpc::StatusCode code, std::string_view message) {
  std::string payload(1, static_cast<char>(code));
  payload.append(message);
  return encodeFrame(FrameKind::Failure, payload);
}

std::optional<std::pair<grpc::StatusCode, std::string>> decodeFailure(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  const int code = static_cast<unsigned char>(payload[0]);
  // OK is refused too, since a failure cannot carry it; verdict then reports the output as
  // malformed.
  if (code < grpc::StatusCode::CANCELLED || code > grpc::StatusCode::UNAUTHENTICATED) return std::nullopt;
  return std::make_pair(static_cast<grpc::StatusCode>(code), std::string(payload.substr(1)));
}

// Consumed frames are erased here, once per read, so that many small prints in one chunk don't
// each shift the buffer.
void FrameReader::append(std::string_view bytes) {
  buffer_.erase(0, offset_);  // what is left of a frame begun; at most maxPayload bytes
  offset_ = 0;
  buffer_.append(bytes);
}

// Nothing returned means either "more bytes needed" or "broken", which broken() tells apart.
// Broken is final, as the stream has no mark to resume from.
std::optional<Frame> FrameReader::next() {
  if (broken_ || buffer_.size() - offset_ < 5) return std::nullopt;
  const auto kind = static_cast<FrameKind>(buffer_[offset_]);
  if (kind != FrameKind::Print && kind != FrameKind::Answer && kind != FrameKind::NoAnswer &&
      kind != FrameKind::Failure) {
    broken_ = true;
    return std::nullopt;
  }
  const std::uint64_t size = readBigEndian(std::string_view(buffer_).substr(offset_ + 1, 4));
  // Judged from the header alone, so an oversized payload is refused before it is collected.
  if (size > maxPayload_) {
    broken_ = true;
    return std::nullopt;
  }
  // The frame stays put until the rest arrives: with 3 bytes of a 10-byte payload, offset_ does
  // not move and the header is read again next time.
  if (buffer_.size() - offset_ - 5 < size) return std::nullopt;
  Frame frame{kind, buffer_.substr(offset_ + 5, size)};
  offset_ += 5 + size;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  return frame;
}

}  // namespace corvane::devlambda::runner
