#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::email {

// What the alert hook (LogMailer) counts. The application gives the hook an
// implementation; every method may be called from any thread.
class AlertMailStats {
 public:
  virtual ~AlertMailStats() = default;

  // One mail (a single alert, or a digest of several) sent, or failed.
  virtual void alertMailSent(bool ok) = 0;
  // `count` alerts by how they went out: "mailed" alone, "digested" (in a
  // digest that was sent), "failed" (their mail, alone or digest, failed).
  virtual void alertsOut(std::string_view result, std::uint64_t count) = 0;
};

}  // namespace corvane::email
