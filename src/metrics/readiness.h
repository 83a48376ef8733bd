#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/call_context.h"
#include "errors/error.h"

namespace corvane::metrics {

// Whether the server's peers answer: each peer's check is a cheap call
// (a Noop, a PING) made at most once per `interval` whatever the number of
// readiness requests; in between, the last answer stands.
class Readiness {
 public:
  struct Peer {
    std::string name;  // "store", "lambda", "redis"
    std::function<Status(const CallContext&)> check;
  };

  // How long a check may wait for its peer.
  static constexpr std::chrono::seconds kCheckTimeout{2};
  // How long a peer's answer stands before it is checked again.
  static constexpr std::chrono::seconds kDefaultInterval{5};

  explicit Readiness(std::vector<Peer> peers, std::chrono::steady_clock::duration interval = kDefaultInterval);

  // The peers whose last check failed, each as "<name>: <status code name>"
  // (never the error's text, which may name hosts or accounts); empty when
  // every peer answered.
  std::vector<std::string> failingPeers();

 private:
  struct State {
    Peer peer;
    std::optional<std::chrono::steady_clock::time_point> checkedAt;
    std::optional<std::string> failure;
  };

  std::mutex mutex_;  // one check at a time, so no peer is called twice in an interval
  std::vector<State> states_;
  const std::chrono::steady_clock::duration interval_;
};

}  // namespace corvane::metrics
