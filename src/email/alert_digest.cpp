#include "email/alert_digest.h"

#include <algorithm>

#include "email/alert_message.h"
#include "logging/level.h"

namespace corvane::email {
namespace {

// The length of the longest prefix of `text` within `bytes` that does not
// end inside a UTF-8 sequence.
std::size_t cutAt(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text.size();
  std::size_t n = bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// A message on one line of the counts: line ends become spaces.
std::string oneLine(std::string_view text) {
  std::string line(text);
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return line;
}

}  // namespace

void AlertDigest::add(const logging::Entry& entry) {
  if (entries_ == 0) first_ = entry.time;
  last_ = std::max(last_, entry.time);
  ++entries_;
  if (static_cast<int>(entry.level) < static_cast<int>(mostSevere_)) mostSevere_ = entry.level;

  std::string_view counted = entry.message;
  const std::size_t cut = cutAt(counted, limits_->countedMessageBytes);
  std::string key(counted.substr(0, cut));
  if (cut < counted.size()) key += "...";
  const auto found = std::find_if(counts_.begin(), counts_.end(), [&](const Count& c) {
    return c.level == entry.level && c.message == key;
  });
  if (found != counts_.end()) {
    ++found->count;
  } else if (counts_.size() < limits_->countedMessages) {
    counts_.push_back({entry.level, std::move(key), 1});
  } else {
    ++otherMessages_;
  }

  if (inFull_.size() < limits_->entriesInFull) {
    std::string body = alertBody(entry);
    const std::size_t keep = cutAt(body, limits_->entryBytes);
    if (keep < body.size()) {
      const std::size_t more = body.size() - keep;
      body.resize(keep);
      body += "... (" + std::to_string(more) + " more bytes)";
    }
    inFull_.push_back(std::move(body));
  }
}

std::string AlertDigest::render(std::string_view appname, std::string_view from) const {
  const std::string n = std::to_string(entries_);
  const std::string since = alertTime(first_);
  std::string text;
  text.append("Subject: ").append(appname).append(": [").append(logging::levelName(mostSevere_)).append("] ");
  text.append(n).append(" further alerts since ").append(since);
  text.append("\r\nFrom: ").append(from).append("\r\n\r\n");
  text.append(n).append(" further alerts from ").append(since).append(" to ").append(alertTime(last_));
  text.append(", gathered while alert mail was busy or over its rate.\r\n\r\nBy message:\r\n");
  for (const auto& c : counts_) {
    text.append(std::to_string(c.count)).append(" [").append(logging::levelName(c.level)).append("] ");
    text.append(oneLine(c.message)).append("\r\n");
  }
  if (otherMessages_ > 0) text.append(std::to_string(otherMessages_)).append(" with other messages\r\n");
  if (inFull_.size() < entries_) {
    text.append("\r\nThe first ").append(std::to_string(inFull_.size())).append(" of ").append(n);
    text.append(" in full:\r\n");
  } else {
    text.append("\r\nIn full:\r\n");
  }
  for (const auto& body : inFull_) text.append("\r\n").append(body).append("\r\n");
  text.resize(text.size() - 2);  // no closing line end, as a single alert
  return text;
}

}  // namespace corvane::email
