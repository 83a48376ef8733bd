// Arbitrary bytes as what a client sends first on a connection to the front:
// protocol detection, HTTP/1.1 requests (pipelined), the h2c upgrade and
// what follows it. The connection runs in memory (front_harness.h) with a
// stub upstream.
//
// Input: two control bytes, then the client's bytes.
//   byte 0, bits 0-1  the stub upstream: 0 unreachable, 1 silent, 2 hangs up, 3 answers
//           bit 2     at the end, a header block still coming times out
//   byte 0, bits 3-7, byte 1: where the client's bytes are split (0: byte by byte)
//
// The bytes go once in one piece to a client that reads everything at once,
// and once in pieces to a client that reads only when the front stops
// reading from it. Each time, what the front writes is a sequence of
// well-formed HTTP/1.1 answers (status line, fields, a body as long as its
// Content-Length says or, for a refusal, up to the end of the connection),
// nothing after an answer with "Connection: close", optionally ended by
// "101 Switching Protocols" and HTTP/2 frames that begin with the front's
// SETTINGS; the HTTP/1.1 answers queued for the client stay within their
// bound; and both times the answers are the same (but for Date, and for
// "100 Continue", which the front sends only when the body is not there yet).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http2_front/fuzz/front_harness.h"
#include "http2_front/http1.h"
#include "testing/fuzz_check.h"

namespace {

namespace fuzzing = corvane::http2_front::fuzzing;
namespace http1 = corvane::http2_front::http1;
using corvane::testing::fuzzFailure;

// The largest single HTTP/1.1 answer of the front (a 400 of the routed
// upstream with its Date), with room to spare; "100 Continue" comes with
// at most one of them.
constexpr std::size_t kLargestAnswer = 512;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Control {
  fuzzing::UpstreamKind upstream;
  bool headerTimeout;
  uint32_t splitSeed;
};

Control control(const uint8_t* data) {
  static constexpr fuzzing::UpstreamKind kKinds[] = {fuzzing::UpstreamKind::Unreachable, fuzzing::UpstreamKind::Silent,
                                                     fuzzing::UpstreamKind::HangsUp, fuzzing::UpstreamKind::Answers};
  return {kKinds[data[0] & 3], (data[0] & 4) != 0, (uint32_t{data[0]} >> 3) << 8 | data[1]};
}

// Piece lengths drawn from `seed`: mostly short, now and then longer.
std::vector<std::string_view> split(std::string_view bytes, uint32_t seed) {
  std::vector<std::string_view> pieces;
  uint32_t state = seed * 2654435761u + 1;
  while (!bytes.empty()) {
    std::size_t n = 1;
    if (seed != 0) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      n = 1 + (state % ((state & 0x100) != 0 ? 300 : 12));
    }
    n = std::min(n, bytes.size());
    pieces.push_back(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return pieces;
}

// Whether `body` is what the front answers with `status`: a refusal (which
// closes the connection, its body ending with it) or an answer with
// Content-Length.
bool expectedBody(int status, std::string_view body, bool refusal) {
  if (refusal) {
    switch (status) {
      case 400: return body == http1::kBadRequest.body;
      case 408: return body == "408 Request Timeout";
      case 413: return body == http1::kBodyTooLarge.body;
      case 431: return body == http1::kHeaderTooLarge.body;
      default: return false;
    }
  }
  switch (status) {
    case 404: return body == http1::kNotFoundBody;
    case 400: return body == fuzzing::kStubRefusal;  // a plain request for the routed upstream
    default: return false;
  }
}

struct Answers {
  std::string normalized;  // the answers without Date and "100 Continue"
  bool upgraded = false;
};

// Reads the front's output as HTTP/1.1 answers; the HTTP/2 output after a
// 101, or all of it when the client began with the HTTP/2 preface, goes to
// `http2`.
Answers readAnswers(std::string_view out, bool priorKnowledge, fuzzing::Http2OutputCheck& http2) {
  Answers answers;
  if (priorKnowledge) {
    http2.feed(out);
    http2.finish();
    if (http2.frames() == 0) fuzzFailure("HTTP/2 with prior knowledge without the front's SETTINGS");
    answers.normalized = "(HTTP/2)";
    return answers;
  }
  bool closing = false;
  while (!out.empty()) {
    if (closing) fuzzFailure("bytes after an answer that closes the connection", out);
    const std::size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) fuzzFailure("an answer's head cut short", out);
    std::string_view head = out.substr(0, end + 2);
    out.remove_prefix(end + 4);

    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd + 2);
    if (statusLine.size() < 13 || !statusLine.starts_with("HTTP/1.1 ") || statusLine[12] != ' ') {
      fuzzFailure("a malformed status line", statusLine);
    }
    int status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
      if (statusLine[i] < '0' || statusLine[i] > '9') fuzzFailure("a malformed status code", statusLine);
      status = status * 10 + (statusLine[i] - '0');
    }

    std::string contentLength;
    std::string connection;
    std::string upgrade;
    bool date = false;
    std::string fields;
    std::vector<std::string> names;
    while (!head.empty()) {
      const std::size_t eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      head.remove_prefix(eol + 2);
      const std::size_t colon = line.find(": ");
      if (colon == std::string_view::npos || colon == 0) fuzzFailure("a malformed field line", line);
      const std::string name(line.substr(0, colon));
      const std::string_view value = line.substr(colon + 2);
      for (const std::string& seen : names) {
        if (seen == name) fuzzFailure("a field given twice", line);
      }
      names.push_back(name);
      if (name == "Date") {
        if (value.size() != 29 || !value.ends_with(" GMT")) fuzzFailure("a malformed Date", line);
        date = true;
        continue;  // differs from run to run
      }
      if (name == "Content-Length") contentLength = value;
      if (name == "Connection") connection = value;
      if (name == "Upgrade") upgrade = value;
      fields += line;
      fields += '\n';
    }

    if (status == 100) {
      if (statusLine != "HTTP/1.1 100 Continue" || !names.empty()) fuzzFailure("a malformed 100 Continue", statusLine);
      continue;
    }
    answers.normalized += statusLine;
    answers.normalized += '\n';
    answers.normalized += fields;
    if (status == 101) {
      if (statusLine != "HTTP/1.1 101 Switching Protocols" || connection != "Upgrade" || upgrade != "h2c") {
        fuzzFailure("a malformed 101", statusLine);
      }
      answers.upgraded = true;
      http2.feed(out);
      http2.finish();
      if (http2.frames() == 0) fuzzFailure("an upgrade without the front's SETTINGS");
      return answers;
    }

    if (connection == "close") {
      closing = true;
    } else if (!connection.empty()) {
      fuzzFailure("a Connection field other than close", connection);
    }
    if (contentLength.empty()) {
      // A refusal: its body ends with the connection.
      if (!closing) fuzzFailure("an answer without Content-Length that keeps the connection", statusLine);
      if (!expectedBody(status, out, true)) fuzzFailure("a refusal with an unexpected body", out);
      answers.normalized += out;
      answers.normalized += "\n\n";
      return answers;
    }
    if (!date) fuzzFailure("an answer without Date", statusLine);
    std::size_t length = 0;
    for (const char c : contentLength) {
      if (c < '0' || c > '9' || length > 1'000'000) fuzzFailure("a malformed Content-Length", contentLength);
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (length <= out.size() && expectedBody(status, out.substr(0, length), false)) {
      answers.normalized += out.substr(0, length);
      out.remove_prefix(length);
    } else if (out.empty() || out.starts_with("HTTP/1.1 ")) {
      // An answer to HEAD: no body, whatever Content-Length says; it must
      // still be the length of the body a GET would get.
      bool fits = false;
      for (const std::string_view body : {http1::kNotFoundBody, fuzzing::kStubRefusal}) {
        fits |= body.size() == length && expectedBody(status, body, false);
      }
      if (!fits) fuzzFailure("a Content-Length that matches no body of the answer", statusLine);
      answers.normalized += "(head)";
    } else {
      fuzzFailure("a body that is not the answer's", std::string(statusLine) + "\n" + std::string(out));
    }
    answers.normalized += "\n\n";
  }
  return answers;
}

struct Run {
  Answers answers;
  std::string output;
};

Run run(const Control& c, std::string_view bytes, bool inPieces) {
  const corvane::http2_front::FrontOptions options = fuzzing::fuzzOptions();
  fuzzing::FrontConnection connection(options, c.upstream, /*eagerClient=*/!inPieces);
  if (inPieces) {
    for (const std::string_view piece : split(bytes, c.splitSeed)) connection.clientSends(piece);
  } else {
    connection.clientSends(bytes);
  }
  if (connection.mostQueued() > options.maxHttp1QueuedAnswerBytes + kLargestAnswer) {
    fuzzFailure("HTTP/1.1 answers queued beyond their bound", std::to_string(connection.mostQueued()));
  }
  connection.clientReads();
  if (c.headerTimeout && !connection.closed() &&
      connection.handler().activity() == corvane::http2_front::detail::ClientHandler::Activity::ReadingHeader) {
    connection.handler().onHeaderTimeout();
    connection.pumpAll();
    connection.clientReads();
  }
  connection.clientCloses();
  connection.clientReads();

  Run result;
  result.output = connection.received();
  fuzzing::Http2OutputCheck http2({200, 400, 404, 431});
  result.answers = readAnswers(result.output, bytes.starts_with(kPreface), http2);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Control c = control(data);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Run whole = run(c, bytes, false);
  const Run pieces = run(c, bytes, true);
  if (whole.answers.upgraded != pieces.answers.upgraded || whole.answers.normalized != pieces.answers.normalized) {
    fuzzFailure("the answers depend on how the request bytes arrive",
                "at once:\n" + whole.answers.normalized + "\nin pieces:\n" + pieces.answers.normalized);
  }
  return 0;
}
