#include "app/peer_check.h"

#include <charconv>

namespace corvane::app {

std::chrono::seconds peerCheckTimeout(const settings::Settings& settings) {
  constexpr std::chrono::seconds kDefault(60);
  const std::string text = settings.text("peer-check-timeout");
  int seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds <= 0) return kDefault;
  return std::chrono::seconds(seconds);
}

CallContext startupCheckContext(const settings::Settings& settings) {
  return CallContext::withDeadline(std::chrono::system_clock::now() + peerCheckTimeout(settings));
}

}  // namespace corvane::app
