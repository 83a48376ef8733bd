#pragma once

#include <grpcpp/support/status.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dev_lambda/lua_sandbox.h"

// What the service and a runner process (corvane-dev-lambda-runner) say to
// each other.
//
// Command line: the runner's bounds, "--name=value" each (toArguments).
// Standard input: the request, which may come long after the runner started
// (it waits for it with its bounds in place): the run's deadline as 8 bytes
// big-endian (nanoseconds of std::chrono::steady_clock), then three blobs
// each written as an 8-byte big-endian length and its bytes: the chunk name,
// the script, the event. The service closes its end after it.
// Standard output: frames of a kind byte, a 4-byte big-endian length and
// the payload: a print line ('p') for every line logged, then one result:
// the answer's JSON ('a'), no answer ('n'), or a failure ('f': one byte of
// status code, then the message).
namespace corvane::devlambda::runner {

struct Arguments {
  pid_t parentPid = 0;
  SandboxLimits limits;
  // RLIMIT_AS of the runner; 0: none.
  std::size_t addressSpaceBytes = 0;
};

std::vector<std::string> toArguments(const Arguments& arguments);
// The arguments after the program's name; none (with `error` set) when one is missing or malformed.
std::optional<Arguments> parseArguments(const std::vector<std::string>& args, std::string& error);

struct Request {
  // When the run must end, as a std::chrono::steady_clock time (the system's
  // monotonic clock, the same in every process).
  std::chrono::steady_clock::time_point deadline;
  std::string chunkName;
  std::string script;
  std::string eventJson;
};
std::string encodeRequest(std::chrono::steady_clock::time_point deadline, std::string_view chunkName,
                          std::string_view script, std::string_view eventJson);
std::optional<Request> decodeRequest(std::string_view bytes);

enum class FrameKind : char { Print = 'p', Answer = 'a', NoAnswer = 'n', Failure = 'f' };

struct Frame {
  FrameKind kind = FrameKind::Print;
  std::string payload;
};

std::string encodeFrame(FrameKind kind, std::string_view payload);
std::string encodeFailure(grpc::StatusCode code, std::string_view message);
// The code and message of a failure frame's payload; none when malformed.
std::optional<std::pair<grpc::StatusCode, std::string>> decodeFailure(std::string_view payload);

// Cuts the runner's output into frames, refusing unknown kinds and payloads
// over maxPayload before they are read.
class FrameReader {
 public:
  explicit FrameReader(std::size_t maxPayload) : maxPayload_(maxPayload) {}

  void append(std::string_view bytes);
  // The next whole frame; none when more bytes are needed or the output is broken.
  std::optional<Frame> next();
  bool broken() const { return broken_; }
  // Whether a frame was begun but not finished.
  bool partial() const { return buffer_.size() > offset_; }

 private:
  std::size_t maxPayload_;
  std::string buffer_;
  std::size_t offset_ = 0;
  bool broken_ = false;
};

}  // namespace corvane::devlambda::runner
