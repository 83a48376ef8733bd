/*
 * Turns a log level into the lowercase name that the line formatters print, with "unknown" for a
 * value outside the enumerators.
 */
#include "logging/level.h"

namespace corvane::logging {

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

}  // namespace corvane::logging
