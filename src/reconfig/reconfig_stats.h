#pragma once

#include <string_view>

namespace corvane::reconfig {

// What a reconfiguration counts, step by step. The application gives the
// Reconfig service an implementation; every method may be called from any
// thread.
class ReconfigStats {
 public:
  virtual ~ReconfigStats() = default;

  // How a ReconfigureDevice call ended: reconfigured (`changed`: the agent
  // was told) or unchanged; or failed at the step of that short name
  // ("device_lookup", "current_config", "generate", "store").
  virtual void reconfigured(bool changed) = 0;
  virtual void reconfigureFailed(std::string_view step) = 0;

  // An announcement to a device's agent: published with the number of
  // subscribers that received it (-1 when the client cannot tell), or failed.
  virtual void announced(long long receivers) = 0;
  virtual void announcementFailed() = 0;

  // A reconfiguration lambda's run: "revised" (it answered a configuration),
  // "unchanged" (it answered nothing), or "failed".
  virtual void lambdaRan(std::string_view outcome) = 0;
};

}  // namespace corvane::reconfig
