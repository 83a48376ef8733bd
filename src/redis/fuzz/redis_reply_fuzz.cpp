// Arbitrary bytes as the reply stream of a Redis server, read the way a
// connection reads it. Every reply read, encoded back to RESP2 and read
// again, is the same reply; the stream gives the same replies and the same
// protocol error whether it arrives at once or one byte at a time; after a
// protocol error no reply comes any more.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "redis/reply_reader.h"
#include "testing/fuzz_check.h"

namespace {

using corvane::redis::Reply;
using corvane::redis::detail::ReplyReader;
using corvane::testing::fuzzFailure;

// RESP2's form of a reply.
void encode(const Reply& reply, std::string& out) {
  switch (reply.type) {
    case Reply::Type::String:
      out += '$' + std::to_string(reply.text.size()) + "\r\n" + reply.text + "\r\n";
      return;
    case Reply::Type::Status: out += '+' + reply.text + "\r\n"; return;
    case Reply::Type::Error: out += '-' + reply.text + "\r\n"; return;
    case Reply::Type::Integer: out += ':' + std::to_string(reply.integer) + "\r\n"; return;
    case Reply::Type::Nil: out += "$-1\r\n"; return;
    case Reply::Type::Array:
      out += '*' + std::to_string(reply.elements.size()) + "\r\n";
      for (const Reply& element : reply.elements) encode(element, out);
      return;
  }
}

std::string describe(const Reply& reply) {
  std::string out;
  encode(reply, out);
  return out;
}

struct Stream {
  std::vector<Reply> replies;
  std::optional<std::string> error;  // the protocol error that ended it
};

// Reads every reply `reader` can give; checks that a protocol error stays.
void drain(ReplyReader& reader, Stream& stream) {
  for (;;) {
    std::optional<Reply> reply;
    if (!reader.next(reply)) {
      if (reply) fuzzFailure("a protocol error came with a reply", describe(*reply));
      stream.error = reader.error();
      if (reader.next(reply) || reply) fuzzFailure("the reader went on after a protocol error", *stream.error);
      return;
    }
    if (!reply) return;
    stream.replies.push_back(std::move(*reply));
  }
}

Stream readAtOnce(std::string_view bytes) {
  ReplyReader reader;
  Stream stream;
  if (!reader.feed(bytes)) fuzzFailure("the first bytes were refused", reader.error());
  drain(reader, stream);
  return stream;
}

Stream readByteByByte(std::string_view bytes) {
  ReplyReader reader;
  Stream stream;
  for (std::size_t i = 0; i < bytes.size() && !stream.error; ++i) {
    if (!reader.feed(bytes.substr(i, 1))) {
      stream.error = reader.error();
      break;
    }
    drain(reader, stream);
  }
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const Stream whole = readAtOnce(bytes);
  if (whole.error && whole.error->empty()) fuzzFailure("a protocol error without a reason");

  const Stream pieces = readByteByByte(bytes);
  if (pieces.replies != whole.replies || pieces.error != whole.error) {
    fuzzFailure("reading byte by byte gives another outcome",
                std::to_string(whole.replies.size()) + " replies, error " + whole.error.value_or("none") + " vs " +
                    std::to_string(pieces.replies.size()) + " replies, error " + pieces.error.value_or("none"));
  }

  std::string encoded;
  for (const Reply& reply : whole.replies) encode(reply, encoded);
  const Stream again = readAtOnce(encoded);
  if (again.error) fuzzFailure("the encoded replies are refused", *again.error + ": " + encoded);
  if (again.replies != whole.replies) fuzzFailure("the encoded replies read back differently", encoded);
  return 0;
}
