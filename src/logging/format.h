#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace corvane::logging {

// The default printed form of a value, as log fields and formatted messages show it.
inline std::string toText(std::string_view value) { return std::string(value); }
inline std::string toText(const std::string& value) { return value; }
inline std::string toText(const char* value) { return value; }
inline std::string toText(bool value) { return value ? "true" : "false"; }

template <typename T>
  requires(std::is_arithmetic_v<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
std::string toText(T value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc{} ? std::string(buffer, end) : std::string("?");
}

// Anything with a message() (errors) prints as its message.
template <typename T>
  requires requires(const T& v) {
    { v.message() } -> std::convertible_to<std::string_view>;
  }
std::string toText(const T& value) {
  return std::string(value.message());
}

namespace detail {
inline void appendFormatted(std::string& out, std::string_view format) {
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') ++i;
    out += format[i];
  }
}

template <typename First, typename... Rest>
void appendFormatted(std::string& out, std::string_view format, const First& first, const Rest&... rest) {
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    const char verb = format[i + 1];
    if (verb == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (verb == 's' || verb == 'd' || verb == 'v') {
      out += toText(first);
      appendFormatted(out, format.substr(i + 2), rest...);
      return;
    }
    out += format[i];
  }
}
}  // namespace detail

// printf-style formatting for log messages: each "%s", "%d" or "%v" takes the
// next argument in its printed form; "%%" is a percent sign.
template <typename... Args>
std::string formatMessage(std::string_view format, const Args&... args) {
  std::string out;
  out.reserve(format.size() + 16 * sizeof...(args));
  detail::appendFormatted(out, format, args...);
  return out;
}

}  // namespace corvane::logging
