/*
 * Runs one thread per Redis port that subscribes to the outbox pattern and files each message it
 * hears either under its device or among the strays. The constructor blocks until the threads have
 * subscribed, and the destructor raises the stop flag and joins them. The mutex guards the two
 * result containers, while the flag and the counters are atomics.
 */
#include "production_shape/announcement_recorder.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>

#include "testing/redis_server.h"

namespace corvane::productionshape {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPattern = "d:tunnelOutbox:*";
constexpr std::string_view kChannelPrefix = "d:tunnelOutbox:";

// The configuration id of a config-changed message, read independently of the server's own code; empty when the
// payload is something else.
std::string configIdOf(const std::string& payload) {
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object, so
  // it falls into the empty return below.
  const auto json = nlohmann::json::parse(payload, nullptr, false);
  if (!json.is_object() || json.size() != 1 || !json.contains("configChangedEvent")) return "";
  const auto& event = json["configChangedEvent"];
  if (!event.is_object() || event.size() != 1 || !event.contains("configId") || !event["configId"].is_string()) {
    return "";
  }
  return event["configId"].get<std::string>();
}

}  // namespace

AnnouncementRecorder::AnnouncementRecorder(const std::vector<std::uint16_t>& ports) {
  for (const auto port : ports) threads_.emplace_back([this, port] { listen(port); });
  const bool ready = testing::eventually(
      [&] { return subscribed_ == static_cast<int>(ports.size()); }, 20s);
  if (!ready) {
    // A throwing constructor never reaches the destructor, and destroying a joinable std::thread
    // terminates the process, so the threads are joined here.
    stopping_ = true;
    for (auto& thread : threads_) thread.join();
    throw std::runtime_error("the announcement recorder could not subscribe");
  }
}

AnnouncementRecorder::~AnnouncementRecorder() {
  stopping_ = true;
  for (auto& thread : threads_) thread.join();
}

std::map<std::string, std::set<std::string>> AnnouncementRecorder::announced() const {
  std::lock_guard lock(mutex_);
  return announced_;
}

std::vector<std::string> AnnouncementRecorder::strays() const {
  std::lock_guard lock(mutex_);
  return strays_;
}

void AnnouncementRecorder::listen(std::uint16_t port) {
  // Lives outside the loop so that a port counts once in subscribed_ however often it reconnects;
  // the constructor waits for an exact match.
  bool first = true;
  while (!stopping_) {
    try {
      auto connection = testing::RedisConnection::tcp(port);
      connection.send({"PSUBSCRIBE", kPattern});
      const auto confirmation = connection.next(10s);
      if (!confirmation || confirmation->elements.size() != 3 || confirmation->elements[0].text != "psubscribe") {
        throw std::runtime_error("PSUBSCRIBE not confirmed");
      }
      if (first) {
        ++subscribed_;
        first = false;
      } else {
        ++resubscriptions_;
      }
      while (!stopping_) {
        // The short wait lets the loop see stopping_ soon, even on a silent channel.
        const auto value = connection.next(50ms);
        // A pmessage holds its kind, the pattern, the channel and the payload, in that order.
        if (value && value->elements.size() == 4 && value->elements[0].text == "pmessage") {
          record(value->elements[2].text, value->elements[3].text);
        }
      }
    } catch (const std::runtime_error&) {
      // Sentinel ended the connection (or the server is not there yet): subscribe again at once, since
      // whatever is published meanwhile is not heard here.
      std::this_thread::sleep_for(2ms);
    }
  }
}

void AnnouncementRecorder::record(const std::string& channel, const std::string& payload) {
  const std::string configId = configIdOf(payload);
  std::lock_guard lock(mutex_);
  if (!channel.starts_with(kChannelPrefix) || configId.empty()) {
    strays_.push_back(channel + " " + payload);
    return;
  }
  // Channel "d:tunnelOutbox:dev-1" announcing config-2 adds "config-2" to the set of "dev-1".
  announced_[channel.substr(kChannelPrefix.size())].insert(configId);
}

}  // namespace corvane::productionshape
