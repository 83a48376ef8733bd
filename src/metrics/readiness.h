#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "peer_call/call_context.h"
#include "errors/error.h"

namespace corvane::metrics {

// Whether the server's peers answer. Each peer is checked on its own thread,
// on its own schedule: a cheap call (a Noop, a PING) with its own deadline,
// then a pause until `interval` has passed since the check began. Questions
// never wait for a check and never cause one: they get the latest answers.
class Readiness {
 public:
  struct Peer {
    std::string name;  // "store", "lambda", "redis"
    std::function<Status(const CallContext&)> check;
  };

  // How long a check may wait for its peer: a hung peer delays no more than
  // its own next check.
  static constexpr std::chrono::seconds kCheckTimeout{2};
  // How often a peer is checked, from the start of one check to the start of
  // the next: a peer's answer is at most kDefaultInterval + kCheckTimeout old
  // when it is read. One cheap call a peer every 5 s costs the peers nothing.
  static constexpr std::chrono::seconds kDefaultInterval{5};
  // What a peer reports before its first check has finished.
  static constexpr std::string_view kNotCheckedYet = "not checked yet";

  // Starts checking every peer at once: one thread a peer (three at most).
  explicit Readiness(std::vector<Peer> peers, std::chrono::steady_clock::duration interval = kDefaultInterval);
  // Stops the checks, waiting for those under way (kCheckTimeout at most).
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Waits until every peer's first check has finished, or `limit` has
  // passed; true when they all have.
  bool awaitFirstChecks(std::chrono::steady_clock::duration limit);

  // The peers whose latest check failed, each as "<name>: <status code name>"
  // (never the error's text, which may name hosts or accounts), or
  // "<name>: not checked yet"; empty when every peer answered. Never waits
  // for a check.
  std::vector<std::string> failingPeers() const;

 private:
  struct State {
    std::string name;
    bool checked = false;
    std::optional<std::string> failure;
  };
  void checkForever(std::size_t index, std::function<Status(const CallContext&)> check);

  const std::chrono::steady_clock::duration interval_;
  mutable std::mutex mutex_;  // guards states_ and stopping_; never held during a check
  std::condition_variable changed_;
  std::vector<State> states_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace corvane::metrics
