#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "email/alert_mail_stats.h"

namespace corvane::email::testing {

// The alert hook's counts as a test reads them, taken from any thread.
class CountingAlertMailStats final : public AlertMailStats {
 public:
  // Mails sent and failed.
  struct Mails {
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;
    bool operator==(const Mails&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Mails& m) {
      return out << "{sent " << m.sent << ", failed " << m.failed << "}";
    }
  };
  // Alerts by how they went out.
  struct AlertsOut {
    std::uint64_t mailed = 0;
    std::uint64_t digested = 0;
    std::uint64_t failed = 0;
    bool operator==(const AlertsOut&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const AlertsOut& a) {
      return out << "{mailed " << a.mailed << ", digested " << a.digested << ", failed " << a.failed << "}";
    }
  };

  void alertMailSent(bool ok) override {
    std::lock_guard lock(mutex_);
    ++(ok ? mails_.sent : mails_.failed);
  }
  void alertsOut(std::string_view result, std::uint64_t count) override {
    std::lock_guard lock(mutex_);
    if (result == "mailed") {
      alerts_.mailed += count;
    } else if (result == "digested") {
      alerts_.digested += count;
    } else if (result == "failed") {
      alerts_.failed += count;
    } else {
      unknown_[std::string(result)] += count;
    }
  }

  Mails mails() const {
    std::lock_guard lock(mutex_);
    return mails_;
  }
  AlertsOut alerts() const {
    std::lock_guard lock(mutex_);
    return alerts_;
  }
  // Alerts counted under a result other than the three: none, unless the hook is wrong.
  std::map<std::string, std::uint64_t> unknownResults() const {
    std::lock_guard lock(mutex_);
    return unknown_;
  }

 private:
  mutable std::mutex mutex_;
  Mails mails_;
  AlertsOut alerts_;
  std::map<std::string, std::uint64_t> unknown_;
};

}  // namespace corvane::email::testing
