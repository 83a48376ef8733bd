#pragma once

#include <optional>
#include <span>
#include <string>

#include "logging/entry.h"

namespace corvane::logging {

// Something that wants to see every entry of some levels (the alert mailer,
// for one). Hooks run synchronously on the logging thread, before the line is
// written and outside the logger's lock; a hook with slow work to do (a mail
// to send) hands it to threads of its own and reports late failures through
// Logger::reportHookFailure.
class Hook {
 public:
  virtual ~Hook() = default;

  // The levels this hook handles.
  virtual std::span<const Level> levels() const = 0;

  // Handles one entry; gives the error's message on failure.
  virtual std::optional<std::string> fire(const Entry& entry) = 0;
};

}  // namespace corvane::logging
