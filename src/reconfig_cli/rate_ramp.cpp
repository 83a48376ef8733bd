#include "reconfig_cli/rate_ramp.h"

#include <algorithm>

namespace corvane::reconfigcli {

double rampedRate(const RateRamp& ramp, std::size_t succeeded) {
  const double cap = ramp.cap;
  double rate = std::min<double>(ramp.start, cap);
  // One multiplication a step, ending at the cap: with a factor above 1 the
  // loop runs at most log(cap / start) / log(factor) times, however many
  // devices succeeded.
  for (std::size_t steps = succeeded / std::max(ramp.every, 1u); steps > 0 && rate < cap; --steps) {
    rate *= ramp.factor;
  }
  return std::min(rate, cap);
}

std::chrono::nanoseconds startSpacing(double perSecond) {
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(1e9 / perSecond));
}

}  // namespace corvane::reconfigcli
