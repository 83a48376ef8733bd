/*
 * Wraps hiredis's incremental parser: feed() appends bytes, and next() turns one complete hiredis
 * reply into a Reply through toReply() and frees the original. The constructor replaces hiredis's
 * array builder with createArray(), which bounds the length. Refusals made here, not by hiredis,
 * are kept in refusedElements_ and tooLong_ so that error() can word them. Check valid() first:
 * the other methods use reader_ without testing it.
 */
#include "redis/reply_reader.h"

#include <hiredis/hiredis.h>

namespace corvane::redis::detail {

namespace {

// hiredis's own reply builders, which every reader uses unless told otherwise.
const redisReplyObjectFunctions* defaultFunctions() {
  static const redisReplyObjectFunctions* const functions = [] {
    // The table is private to hiredis, so a throwaway reader is made to get its address; the table
    // itself is static and outlives that reader.
    redisReader* reader = redisReaderCreate();
    if (reader == nullptr) return static_cast<const redisReplyObjectFunctions*>(nullptr);
    const redisReplyObjectFunctions* found = reader->fn;
    redisReaderFree(reader);
    return found;
  }();
  return functions;
}

}  // namespace

ReplyReader::ReplyReader() : reader_(nullptr) {
  // The default builders, but arrays bounded.
  static redisReplyObjectFunctions functions = [] {
    redisReplyObjectFunctions bounded{};
    if (const auto* defaults = defaultFunctions()) {
      bounded = *defaults;
      bounded.createArray = &ReplyReader::createArray;
    }
    return bounded;
  }();
  // Without the defaults there is nothing to build replies with; reader_ stays null and valid() is
  // false.
  if (functions.createArray == nullptr) return;
  // hiredis keeps this pointer and does not copy the table, which is why `functions` is static.
  reader_ = redisReaderCreateWithFunctions(&functions);
  // hiredis passes privdata on in each task; the static createArray() finds its object that way.
  if (reader_ != nullptr) reader_->privdata = this;
}

void* ReplyReader::createArray(const redisReadTask* task, int elements) {
  auto* self = static_cast<ReplyReader*>(task->privdata);
  if (elements < 0 || elements > kMaxReplyElements) {
    // hiredis takes this for a failed allocation and stops with an error.
    self->refusedElements_ = elements;
    return nullptr;
  }
  return defaultFunctions()->createArray(task, elements);
}

ReplyReader::~ReplyReader() {
  if (reader_ != nullptr) redisReaderFree(reader_);
}

bool ReplyReader::feed(std::string_view bytes) {
  if (tooLong_) return false;
  // Tested before feeding, so the refused bytes are not buffered: with a limit of 100, 80 unread
  // and 30 new bytes make 110 and fail. tooLong_ then stays set and ends next() as well.
  if (pendingLimit_ && reader_->len - reader_->pos + bytes.size() > *pendingLimit_) {
    tooLong_ = true;
    return false;
  }
  return redisReaderFeed(reader_, bytes.data(), bytes.size()) == REDIS_OK;
}

bool ReplyReader::next(std::optional<Reply>& reply) {
  reply.reset();
  if (tooLong_) return false;
  void* raw = nullptr;
  if (redisReaderGetReply(reader_, &raw) != REDIS_OK) return false;
  // REDIS_OK with a null reply means that more bytes are needed.
  if (raw != nullptr) {
    reply = toReply(*static_cast<redisReply*>(raw));
    freeReplyObject(raw);
  }
  return true;
}

std::string ReplyReader::error() const {
  if (tooLong_) return "reply longer than " + std::to_string(*pendingLimit_) + " bytes";
  // Asked before errstr, where hiredis would report the refused array as a lack of memory.
  if (refusedElements_) {
    return "multi-bulk length " + std::to_string(*refusedElements_) + " out of range (at most " +
           std::to_string(kMaxReplyElements) + ")";
  }
  return reader_->errstr;
}

bool ReplyReader::hasUnread() const { return reader_->len > reader_->pos; }

Reply toReply(const redisReply& raw) {
  Reply reply;
  switch (raw.type) {
    case REDIS_REPLY_STRING:
      reply.type = Reply::Type::String;
      reply.text.assign(raw.str, raw.len);
      break;
    case REDIS_REPLY_STATUS:
      reply.type = Reply::Type::Status;
      reply.text.assign(raw.str, raw.len);
      break;
    case REDIS_REPLY_ERROR:
      reply.type = Reply::Type::Error;
      reply.text.assign(raw.str, raw.len);
      break;
    case REDIS_REPLY_INTEGER:
      reply.type = Reply::Type::Integer;
      reply.integer = raw.integer;
      break;
    case REDIS_REPLY_ARRAY:
      reply.type = Reply::Type::Array;
      reply.elements.reserve(raw.elements);
      for (std::size_t i = 0; i < raw.elements; ++i) reply.elements.push_back(toReply(*raw.element[i]));
      break;
    default:
      // Nil replies, and types without a case above, end up here.
      reply.type = Reply::Type::Nil;
      break;
  }
  return reply;
}

}  // namespace corvane::redis::detail
