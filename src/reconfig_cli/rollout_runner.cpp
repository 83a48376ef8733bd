#include "reconfig_cli/rollout_runner.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "reconfig_cli/terminal_text.h"

namespace corvane::reconfigcli {
namespace {

using Clock = std::chrono::steady_clock;

// How often the progress hears that time passed when no device finishes.
constexpr auto kTick = std::chrono::milliseconds(100);

// A device id read from a file may be any bytes: the JSON line keeps the
// valid UTF-8 and replaces the rest rather than failing, and escapes every
// control character.
std::string jsonLine(const std::string& id, const DeviceOutcome& outcome, const OutcomeNames& names) {
  nlohmann::ordered_json line;
  line["deviceId"] = id;
  line["outcome"] = names.of(outcome.kind).json;
  if (outcome.fields.is_object()) {
    for (const auto& [key, value] : outcome.fields.items()) line[key] = value;
  }
  return withJsonControlsEscaped(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) + "\n";
}

// The line noted for a device that did not succeed, as it came: the caller escapes it.
std::string noteOf(const std::string& id, const DeviceOutcome& outcome) {
  const auto& fields = outcome.fields;
  auto text = [&](const char* name) { return fields.contains(name) ? fields[name].get<std::string>() : ""; };
  if (outcome.kind == OutcomeKind::Moved) {
    return id + ": moved to " + text("currentConfigId") + " (announced " + text("configId") + ")";
  }
  if (outcome.kind != OutcomeKind::NotApplied) return id + ": " + outcome.failure;
  const int announcements = fields.value("announcements", 0);
  std::string line = id + ": not applied after " + std::to_string(announcements) +
                     (announcements == 1 ? " announcement" : " announcements");
  if (fields.contains("currentConfigId")) line += " (on " + text("currentConfigId") + ")";
  if (fields.value("stopped", false)) line += ", stopped";
  if (!outcome.failure.empty()) line += ": " + outcome.failure;
  return line;
}

}  // namespace

RolloutRunner::RolloutRunner(DeviceWork work, RolloutOptions options)
    : work_(std::move(work)), options_(std::move(options)) {
  options_.concurrency = std::max(options_.concurrency, 1u);
  if (options_.confirm) {
    tally_.confirms = true;
    confirmer_ = std::make_unique<Confirmer>(
        options_.confirm->state, options_.confirm->reannounce, options_.confirm->window, options_.confirm->limits,
        [this](const std::string& id, const DeviceOutcome& outcome) { confirmed(id, outcome); });
  }
}

// The confirmer's threads go before the state they report into.
RolloutRunner::~RolloutRunner() { confirmer_.reset(); }

void RolloutRunner::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  if (confirmer_) confirmer_->stop();
}

void RolloutRunner::confirmed(const std::string& id, const DeviceOutcome& outcome) {
  std::lock_guard lock(mutex_);
  --tally_.confirming;
  report(id, outcome, *ids_, *sinks_);
}

std::optional<RolloutRunner::Start> RolloutRunner::take(DeviceIds& ids) {
  std::unique_lock lock(mutex_);
  const std::size_t canary = options_.rules.canary;
  // The devices after the canary wait until it is judged.
  if (canary > 0 && taken_ >= canary) changed_.wait(lock, [&] { return ending() || canaryJudged_; });
  if (ending()) return std::nullopt;
  auto id = ids.next();
  if (!id) return std::nullopt;
  Start start{std::move(*id), taken_++, Clock::now()};
  std::optional<double> rate;
  if (options_.ramp) {
    rate = rampedRate(*options_.ramp, successful(tally_));
  } else if (options_.rate > 0) {
    rate = options_.rate;
  }
  if (rate) {
    // Each start gets the next free slot of the rate's spacing; a slot left
    // unused while every thread was busy is not made up for later, so the
    // starts never come in a burst.
    start.at = std::max(start.at, nextStart_);
    nextStart_ = start.at + std::chrono::duration_cast<Clock::duration>(startSpacing(*rate));
    if (!changed_.wait_until(lock, start.at, [this] { return ending(); })) return start;
    held_.emplace_back(start.order, std::move(start.id));
    return std::nullopt;
  }
  return start;
}

void RolloutRunner::work(DeviceIds& ids, const RolloutSinks& sinks) {
  while (auto start = take(ids)) {
    DeviceOutcome outcome;
    try {
      outcome = work_(start->id);
    } catch (const std::exception& e) {
      outcome = failedOutcome(grpc::Status(grpc::StatusCode::UNKNOWN, e.what()));
    }
    if (confirmer_ && outcome.kind == OutcomeKind::Changed) {
      {
        std::lock_guard lock(mutex_);
        ++tally_.confirming;
      }
      // Waits here while the confirmer is full.
      confirmer_->add(start->id, outcome.fields.value("configId", ""));
      continue;
    }
    std::lock_guard lock(mutex_);
    report(start->id, outcome, ids, sinks);
  }
  std::lock_guard lock(mutex_);
  --running_;
  changed_.notify_all();
}

void RolloutRunner::judge() {
  if (stopped_ || halted_) return;
  const StopRules& rules = options_.rules;
  if (rules.canary > 0 && !canaryJudged_ && tally_.done() >= rules.canary) {
    canaryJudged_ = true;
    // Only the canary's devices started so far: the tally is theirs.
    halted_ = canaryVerdict(rules, tally_);
    if (halted_) return;
  }
  halted_ = failureVerdict(rules, tally_);
}

void RolloutRunner::report(const std::string& id, const DeviceOutcome& outcome, const DeviceIds& ids,
                           const RolloutSinks& sinks) {
  tally_.count(outcome.kind);
  judge();
  changed_.notify_all();
  if (sinks.jsonLines != nullptr) {
    const std::string line = jsonLine(id, outcome, *options_.names);
    const auto write = [&] {
      std::fwrite(line.data(), 1, line.size(), sinks.jsonLines);
      std::fflush(sinks.jsonLines);
    };
    if (sinks.progress != nullptr) {
      sinks.progress->above(write);
    } else {
      write();
    }
  }
  if (needsRetry(outcome.kind)) {
    if (sinks.failedIds != nullptr) sinks.failedIds->add(id);
    if (sinks.noteFailures && sinks.progress != nullptr) sinks.progress->note(escapedForTerminal(noteOf(id, outcome)));
  }
  if (sinks.progress != nullptr) sinks.progress->update(tally_, ids.total());
}

void RolloutRunner::notTried(const std::string& id, const RolloutSinks& sinks) {
  ++tally_.notTried;
  if (sinks.failedIds != nullptr) sinks.failedIds->add(id);
}

RolloutReport RolloutRunner::run(DeviceIds& ids, const RolloutSinks& sinks) {
  const auto start = Clock::now();
  nextStart_ = start;
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    ids_ = &ids;
    sinks_ = &sinks;
    // No more threads than devices, when their number is known ahead.
    std::size_t wanted = options_.concurrency;
    if (const auto total = ids.total()) wanted = std::min(wanted, std::max<std::size_t>(*total, 1));
    for (std::size_t t = 0; t < wanted; ++t) {
      try {
        threads.emplace_back([&] { work(ids, sinks); });
      } catch (const std::system_error&) {
        // The system's limit: the rollout goes on with the threads it has.
        if (threads.empty()) throw;
        break;
      }
      ++running_;
    }
    // The confirmations that outlast the threads end here too.
    while (running_ > 0 || tally_.confirming > 0) {
      changed_.wait_for(lock, kTick);
      if (sinks.progress != nullptr) sinks.progress->update(tally_, ids.total());
    }
  }
  for (auto& thread : threads) thread.join();

  std::lock_guard lock(mutex_);
  // A list shorter than the canary was all canary: it is judged as one.
  if (options_.rules.canary > 0 && !canaryJudged_ && !stopped_ && !halted_) {
    canaryJudged_ = true;
    halted_ = canaryVerdict(options_.rules, tally_);
  }
  if (ending()) {
    std::sort(held_.begin(), held_.end());
    for (const auto& [order, id] : held_) notTried(id, sinks);
    held_.clear();
    if (!ids.interactive()) {
      while (auto id = ids.next()) notTried(*id, sinks);
    }
  }
  tally_.duplicates = ids.duplicates();
  if (confirmer_) {
    tally_.statusCalls = confirmer_->statusCalls();
    tally_.reannouncements = confirmer_->reannouncements();
  }
  if (sinks.progress != nullptr) sinks.progress->finish(tally_, ids.total());
  return {tally_, Clock::now() - start, stopped_, stopped_ ? std::optional<std::string>() : halted_};
}

}  // namespace corvane::reconfigcli
