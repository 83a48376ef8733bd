#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "email/alert_limits.h"
#include "logging/entry.h"

namespace corvane::email {

// The alerts gathered while alert mail could not take them alone, to go out
// as one message. Its memory is bounded by AlertLimits whatever is added;
// every entry added is counted in the message, alone or with others.
class AlertDigest {
 public:
  explicit AlertDigest(const AlertLimits& limits) : limits_(&limits) {}

  void add(const logging::Entry& entry);

  bool empty() const { return entries_ == 0; }
  std::uint64_t entries() const { return entries_; }

  // The digest's message text, CRLF line ends, no closing line end:
  //
  //   Subject: <appname>: [<level>] <N> further alerts since <first time>
  //   From: <from>
  //
  //   <N> further alerts from <first time> to <last time>, gathered while alert mail was busy or over its rate.
  //
  //   By message:
  //   <count> [<level>] <message>          (one line a message, in order of first appearance)
  //   <count> with other messages          (only when more messages came than are counted by name)
  //
  //   In full:                             ("The first <k> of <N> in full:" when some are left out)
  //
  //   <each of the first entries, as the body of its single alert>
  //
  // The level is the most severe among the entries; times are local,
  // "YYYYMMDD hh:mm:ss". An entry's body longer than the bound is cut and
  // ends with "... (<n> more bytes)"; a counted message longer than its
  // bound is cut and ends with "...".
  std::string render(std::string_view appname, std::string_view from) const;

 private:
  struct Count {
    logging::Level level;
    std::string message;  // cut to the bound
    std::uint64_t count = 0;
  };

  const AlertLimits* limits_;
  std::uint64_t entries_ = 0;
  std::chrono::system_clock::time_point first_;
  std::chrono::system_clock::time_point last_;
  logging::Level mostSevere_ = logging::Level::Trace;
  std::vector<Count> counts_;
  std::uint64_t otherMessages_ = 0;
  std::vector<std::string> inFull_;
};

}  // namespace corvane::email
