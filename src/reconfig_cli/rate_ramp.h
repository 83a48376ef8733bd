#pragma once

#include <chrono>
#include <cstddef>

namespace corvane::reconfigcli {

// An exponential start rate: `start` devices a second at first, multiplied
// by `factor` each time `every` more devices succeeded, never above `cap`.
struct RateRamp {
  unsigned start = 1;  // devices a second at first
  double factor = 2.0;  // above 1
  unsigned every = 10;  // devices that succeeded between two steps, at least 1
  unsigned cap = 1;    // the highest rate, at least `start`
};

// The rate, in devices a second, once `succeeded` devices succeeded:
// min(cap, start × factor^⌊succeeded / every⌋).
double rampedRate(const RateRamp& ramp, std::size_t succeeded);

// The time between two starts at `perSecond` devices a second (above 0),
// rounded down to whole nanoseconds.
std::chrono::nanoseconds startSpacing(double perSecond);

}  // namespace corvane::reconfigcli
