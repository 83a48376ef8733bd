/*
 * Decides when a rollout should stop and words the reason. The parser turns the --max-failures
 * text into a limit, and the two verdict functions weigh a tally of finished devices against the
 * rules. A verdict is a sentence for people, and an empty optional means the rollout goes on.
 * Nothing here keeps state, so the caller remembers whether the canary was already judged.
 */
#include "reconfig_cli/stop_rules.h"

#include <cstdio>

namespace corvane::reconfigcli {
namespace {

constexpr std::size_t kMaxFailureCount = 65535;

std::string devices(std::size_t count) { return std::to_string(count) + (count == 1 ? " device" : " devices"); }

}  // namespace

std::string FailureLimit::text() const { return std::to_string(value) + (percent ? "%" : ""); }

std::optional<FailureLimit> parseFailureLimit(const std::string& text, std::string& error) {
  FailureLimit limit;
  std::string digits = text;
  if (!digits.empty() && digits.back() == '%') {
    limit.percent = true;
    digits.pop_back();
  }
  const std::size_t most = limit.percent ? 100 : kMaxFailureCount;
  // Five digits are enough for 65535 and keep std::stoul far from overflow. Both "" and "%" fail
  // here, as no digits are left.
  bool valid = !digits.empty() && digits.size() <= 5;
  // Checked by hand because std::stoul would accept a sign, leading spaces or trailing text.
  for (const char c : digits) valid = valid && c >= '0' && c <= '9';
  if (valid) {
    limit.value = std::stoul(digits);
    valid = limit.value <= most;
  }
  if (!valid) {
    error = "--max-failures: \"" + text + "\" is neither a number of devices (0 to 65535) nor a percentage (0% to 100%)";
    return std::nullopt;
  }
  return limit;
}

std::size_t unsuccessful(const RolloutTally& tally) { return tally.failed + tally.notApplied + tally.moved; }

std::size_t successful(const RolloutTally& tally) { return tally.changed + tally.unchanged + tally.applied; }

std::optional<std::string> canaryVerdict(const StopRules& rules, const RolloutTally& tally) {
  const std::size_t bad = unsuccessful(tally);
  if (bad == 0) return std::nullopt;
  return std::to_string(bad) + " of the " + std::to_string(tally.done()) + " canary devices did not succeed" +
         " (--canary " + std::to_string(rules.canary) + ")";
}

std::optional<std::string> failureVerdict(const StopRules& rules, const RolloutTally& tally) {
  if (!rules.maxFailures) return std::nullopt;
  const FailureLimit& limit = *rules.maxFailures;
  const std::size_t bad = unsuccessful(tally);
  const std::size_t done = tally.done();
  if (!limit.percent) {
    if (bad <= limit.value) return std::nullopt;
    return devices(bad) + " did not succeed" + ", more than --max-failures " + limit.text();
  }
  // Compared by multiplying, so nothing is rounded: at a limit of 10%, 2 bad of 20 gives 200 <=
  // 200 and goes on, while 3 of 20 gives 300 and stops with 15.0%.
  if (done < rules.minFinished || done == 0 || bad * 100 <= limit.value * done) return std::nullopt;
  char share[32];
  std::snprintf(share, sizeof share, "%.1f%%", 100.0 * static_cast<double>(bad) / static_cast<double>(done));
  return std::to_string(bad) + " of " + std::to_string(done) + " finished devices did not succeed" + " (" +
         share + "), more than --max-failures " + limit.text();
}

}  // namespace corvane::reconfigcli
