#pragma once

#include <chrono>
#include <cstddef>

namespace corvane::email {

// Every bound of the alert mail, in one place with its reason. An error line
// never waits for mail: alerts go out on a few threads of their own, within a
// rate, and whatever comes while those are busy or the rate is spent is
// gathered into one digest that the next mail carries.
struct AlertLimits {
  // SMTP transactions at once, each on its own sender thread. Two: one relay
  // connection that hangs does not hold back the next alert, and a storm of
  // errors holds at most two connections and two threads.
  int senders = 2;
  // Mails in a burst, and the time after which one more is allowed (a token
  // bucket). An incident gives the operator the first few alerts at once and
  // then at most one mail a minute, each a digest of what came meanwhile;
  // a relay that rate-limits its senders is not pushed past a handful.
  int burst = 5;
  std::chrono::milliseconds refill = std::chrono::seconds(60);
  // How long a fatal or panic entry waits for its mail (and for a pending
  // digest, sent right after it) before the process ends. Within a service
  // manager's usual stop and restart times, and long enough for a relay that
  // answers at all.
  std::chrono::milliseconds fatalWait = std::chrono::seconds(10);

  // The digest's memory. Distinct messages counted each by name (the rest
  // are counted together as "other messages"), each counted message cut to
  // `countedMessageBytes`; the first `entriesInFull` entries shown whole,
  // each cut to `entryBytes`; every further entry is still counted. At most
  // about 32 x 200 + 10 x 2 KiB held, however long the storm.
  std::size_t countedMessages = 32;
  std::size_t countedMessageBytes = 200;
  std::size_t entriesInFull = 10;
  std::size_t entryBytes = 2048;
};

}  // namespace corvane::email
