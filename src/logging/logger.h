#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/entry.h"
#include "logging/format.h"
#include "logging/hook.h"
#include "logging/level.h"
#include "logging/text_format.h"

namespace corvane::logging {

class Logger;

// The convenience surface shared by the logger and by loggers with fields:
// plain and printf-style messages at every level. Derived classes provide
// `logger()` and `fields()`.
template <typename Derived>
class LogMethods {
 public:
  void log(Level level, std::string message) const;

  template <typename... Args>
  void logf(Level level, std::string_view format, const Args&... args) const;

  void panic(std::string message) const { log(Level::Panic, std::move(message)); }
  void fatal(std::string message) const { log(Level::Fatal, std::move(message)); }
  void error(std::string message) const { log(Level::Error, std::move(message)); }
  void warn(std::string message) const { log(Level::Warning, std::move(message)); }
  void info(std::string message) const { log(Level::Info, std::move(message)); }
  void debug(std::string message) const { log(Level::Debug, std::move(message)); }
  void trace(std::string message) const { log(Level::Trace, std::move(message)); }

  template <typename... A> void fatalf(std::string_view f, const A&... a) const { logf(Level::Fatal, f, a...); }
  template <typename... A> void errorf(std::string_view f, const A&... a) const { logf(Level::Error, f, a...); }
  template <typename... A> void warnf(std::string_view f, const A&... a) const { logf(Level::Warning, f, a...); }
  template <typename... A> void infof(std::string_view f, const A&... a) const { logf(Level::Info, f, a...); }
  template <typename... A> void debugf(std::string_view f, const A&... a) const { logf(Level::Debug, f, a...); }
  template <typename... A> void tracef(std::string_view f, const A&... a) const { logf(Level::Trace, f, a...); }

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

// A logger with a fixed set of fields (a component logger, or one with an
// "error" field added). Cheap to copy; adding a field gives a new one.
class FieldLogger : public LogMethods<FieldLogger> {
 public:
  FieldLogger(const Logger& logger, Fields fields) : logger_(&logger), fields_(std::move(fields)) {}

  template <typename T>
  FieldLogger withField(std::string key, const T& value) const {
    Fields fields = fields_;
    fields.insert_or_assign(std::move(key), toText(value));
    return FieldLogger(*logger_, std::move(fields));
  }

  // Attaches an error (anything printable, usually an error value) as the field "error".
  template <typename E>
  FieldLogger withError(const E& error) const {
    return withField("error", error);
  }

  const Logger& logger() const { return *logger_; }
  const Fields& fields() const { return fields_; }

 private:
  const Logger* logger_;
  Fields fields_;
};

// Where lines go. The default writes to standard error.
struct Output {
  // Writes bytes as one write; false when they could not be written.
  std::function<bool(std::string_view)> write;
  // Whether the output is a terminal; asked once, at the first line.
  std::function<bool()> isTerminal;

  static Output standardError();
};

// The process logger: a threshold, a line formatter, hooks, and one output
// written under a lock so that lines never interleave. Any thread may log.
class Logger : public LogMethods<Logger> {
 public:
  explicit Logger(Output output = Output::standardError());
  // Lets go of the hooks first, while the logger still works for any thread
  // a hook may still have writing through it.
  ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void setLevel(Level level) { threshold_.store(level, std::memory_order_relaxed); }
  Level level() const { return threshold_.load(std::memory_order_relaxed); }
  bool enabled(Level level) const { return passes(level, this->level()); }

  void setFormatOptions(FormatOptions options);
  void addHook(std::shared_ptr<Hook> hook);

  // What a fatal entry does after its line is written; ends the process with
  // the given status unless replaced (tests replace it).
  void setExitFunction(std::function<void(int)> exit);

  // A logger with the field "component" set to `name`.
  FieldLogger component(std::string_view name) const { return withField("component", name); }

  template <typename T>
  FieldLogger withField(std::string key, const T& value) const {
    return FieldLogger(*this, {}).withField(std::move(key), value);
  }
  template <typename E>
  FieldLogger withError(const E& error) const {
    return withField("error", error);
  }

  // Writes one entry: threshold, hooks, then the line; a fatal entry then ends the process.
  void write(Level level, std::string message, const Fields& fields) const;

  // Reports a hook's failure that became known after its `fire` returned (a
  // hook that finishes its work on a thread of its own), as a failure that
  // `fire` returns is reported: "Failed to fire hook: " and the message, on
  // the output, not through the hooks.
  void reportHookFailure(std::string_view message) const;

  const Logger& logger() const { return *this; }
  static const Fields& fields() {
    static const Fields none;
    return none;
  }

 private:
  std::atomic<Level> threshold_{Level::Info};
  Output output_;
  std::chrono::system_clock::time_point start_;

  mutable std::mutex hooksMutex_;
  std::vector<std::shared_ptr<Hook>> hooks_;

  mutable std::mutex writeMutex_;  // guards the fields below and the output
  FormatOptions format_;
  mutable std::optional<bool> terminal_;
  std::function<void(int)> exit_;
};

// The one process-wide logger, writing to standard error.
Logger& standardLogger();

template <typename Derived>
void LogMethods<Derived>::log(Level level, std::string message) const {
  const Logger& target = self().logger();
  if (!target.enabled(level)) return;
  target.write(level, std::move(message), self().fields());
}

template <typename Derived>
template <typename... Args>
void LogMethods<Derived>::logf(Level level, std::string_view format, const Args&... args) const {
  const Logger& target = self().logger();
  if (!target.enabled(level)) return;
  target.write(level, formatMessage(format, args...), self().fields());
}

}  // namespace corvane::logging
