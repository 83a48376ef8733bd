#include "email/alert_message.h"

#include <ctime>

#include "logging/level.h"

namespace corvane::email {

std::string alertTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%d %H:%M:%S", &local);
  return std::string(text, n);
}

std::string alertBody(const logging::Entry& entry) {
  std::string text;
  text.reserve(64 + entry.message.size());
  text.append(alertTime(entry.time)).append(" - ").append(entry.message).append("\r\n");
  text.append("map[");
  bool first = true;
  for (const auto& [key, value] : entry.fields) {
    if (!first) text += ' ';
    first = false;
    text.append(key).append(":").append(value);
  }
  text += ']';
  return text;
}

std::string createMessage(const logging::Entry& entry, std::string_view appname, std::string_view from) {
  const std::string_view level = logging::levelName(entry.level);
  std::string text;
  text.reserve(128 + 2 * entry.message.size());
  text.append("Subject: ").append(appname).append(": [").append(level).append("] ").append(entry.message);
  text.append("\r\nFrom: ").append(from).append("\r\n\r\n");
  text.append(alertBody(entry));
  return text;
}

}  // namespace corvane::email
