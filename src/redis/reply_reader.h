#pragma once

// The reading half of RESP2: the bytes a Redis server sends go in as they
// arrive, whole replies come out. hiredis parses; its replies become Reply
// values. No I/O.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "redis/reply.h"

struct redisReader;
struct redisReadTask;
struct redisReply;

namespace corvane::redis::detail {

// The most elements an array reply may announce: far more than any reply to
// the commands this client sends. hiredis allocates an array's slots as soon
// as its header arrives, so without a bound a header alone
// ("*2147483647\r\n", 13 bytes) would have the client allocate 16 GB.
inline constexpr int kMaxReplyElements = 1 << 20;

class ReplyReader {
 public:
  // valid() tells whether hiredis could allocate its reader.
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  bool valid() const { return reader_ != nullptr; }

  // Adds bytes received from the server. False after a protocol error.
  bool feed(std::string_view bytes);

  // Takes the next reply out of the bytes fed so far: true with `reply` set
  // when one is complete, true with `reply` empty while more bytes are
  // needed, false on a protocol error, after which no reply comes any more.
  bool next(std::optional<Reply>& reply);

  // What the protocol error was, in hiredis's words unless an array was
  // longer than kMaxReplyElements.
  std::string error() const;

  // Whether bytes fed are not yet taken as replies.
  bool hasUnread() const;

  // Bounds the bytes fed and not yet taken as replies: feeding more is a
  // protocol error ("reply longer than N bytes"). Unbounded unless set.
  void limitPendingBytes(std::size_t bytes) { pendingLimit_ = bytes; }

 private:
  static void* createArray(const redisReadTask* task, int elements);

  redisReader* reader_;
  std::optional<int> refusedElements_;  // the length of the array refused, if one was
  std::optional<std::size_t> pendingLimit_;
  bool tooLong_ = false;
};

// A reply of hiredis's default reader as a Reply.
Reply toReply(const redisReply& raw);

}  // namespace corvane::redis::detail
