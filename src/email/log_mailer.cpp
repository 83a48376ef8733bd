#include "email/log_mailer.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "email/alert_digest.h"
#include "logging/level.h"

namespace corvane::email {
namespace {

constexpr std::array kAlertLevels{logging::Level::Panic, logging::Level::Fatal, logging::Level::Error};

using Steady = std::chrono::steady_clock;

// A fatal entry's mail, as the logging thread waits for it.
struct FatalMail {
  std::mutex mutex;
  std::condition_variable changed;
  bool mailed = false;    // its own mail is out, sent or failed
  bool finished = false;  // and the digest after it
  std::optional<Error> failure;
};

}  // namespace

// What the hook, its sender threads and a fatal entry's thread share.
class LogMailer::Core : public std::enable_shared_from_this<LogMailer::Core> {
 public:
  Core(std::shared_ptr<const Mailer> mailer, std::string recipient, SenderAddress sender,
       AlertMailStats* stats, FailureReport reportFailure, AlertLimits limits)
      : mailer_(std::move(mailer)),
        recipient_(std::move(recipient)),
        sender_(std::move(sender)),
        stats_(stats),
        reportFailure_(std::move(reportFailure)),
        limits_(limits),
        digest_(limits_),
        tokens_(limits_.burst),
        refilled_(Steady::now()) {}

  const Mailer& mailer() const { return *mailer_; }
  const std::string& recipient() const { return recipient_; }
  const AlertLimits& limits() const { return limits_; }

  // An error entry: to a free sender when the rate allows and no digest is
  // pending, else into the digest.
  void accept(const logging::Entry& entry) {
    std::lock_guard lock(mutex_);
    if (digest_.empty() && freeSenders() > 0 && takeToken()) {
      ready_.push_back(entry);
      work_.notify_one();
      return;
    }
    digest_.add(entry);
    // A free sender sends the digest once the rate allows.
    if (freeSenders() > 0) work_.notify_one();
  }

  // One sender thread: single alerts first, then the digest when the rate
  // (or a flush) allows, until stopped.
  void sendAlerts() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!ready_.empty()) {
        const logging::Entry entry = std::move(ready_.front());
        ready_.pop_front();
        ++busy_;
        lock.unlock();
        const auto failure = sendAlone(entry);
        if (failure && reportFailure_) reportFailure_(failure->message());
        lock.lock();
        --busy_;
        settled_.notify_all();
        continue;
      }
      if (!digest_.empty() && (flushing_ > 0 || takeToken())) {
        AlertDigest digest = std::exchange(digest_, AlertDigest(limits_));
        ++busy_;
        lock.unlock();
        const auto failure = sendDigest(digest);
        if (failure && reportFailure_) reportFailure_(failure->message());
        lock.lock();
        --busy_;
        settled_.notify_all();
        continue;
      }
      if (stopping_) return;
      ++waiting_;
      settled_.notify_all();
      if (digest_.empty()) {
        work_.wait(lock);
      } else {
        work_.wait_until(lock, nextToken());
      }
      --waiting_;
    }
  }

  // A fatal or panic entry: mailed alone at once on a thread of its own, then
  // the pending digest; waits for its mail and the digest at most
  // `fatalWait`.
  std::optional<std::string> fireFatal(const logging::Entry& entry) {
    auto mail = std::make_shared<FatalMail>();
    {
      std::lock_guard lock(mutex_);
      ++busy_;
    }
    std::thread sender([self = shared_from_this(), entry, mail] {
      auto failure = self->sendAlone(entry);
      {
        std::lock_guard lock(mail->mutex);
        mail->mailed = true;
        mail->failure = std::move(failure);
      }
      mail->changed.notify_all();
      AlertDigest digest(self->limits_);
      {
        std::lock_guard lock(self->mutex_);
        digest = std::exchange(self->digest_, AlertDigest(self->limits_));
      }
      if (!digest.empty()) {
        if (auto digestFailure = self->sendDigest(digest); digestFailure && self->reportFailure_) {
          self->reportFailure_(digestFailure->message());
        }
      }
      {
        std::lock_guard lock(self->mutex_);
        --self->busy_;
      }
      self->settled_.notify_all();
      {
        std::lock_guard lock(mail->mutex);
        mail->finished = true;
      }
      mail->changed.notify_all();
    });
    {
      std::lock_guard lock(fatalMutex_);
      fatalSenders_.emplace_back(std::move(sender), mail);
    }

    std::unique_lock lock(mail->mutex);
    mail->changed.wait_for(lock, limits_.fatalWait, [&] { return mail->finished; });
    if (!mail->mailed) {
      return "the alert mail was not sent within " + std::to_string(limits_.fatalWait.count()) + " ms";
    }
    if (mail->failure) return mail->failure->message();
    return std::nullopt;
  }

  // At the end: the threads of fatal mails that are done are joined (all
  // that is left of them is their exit, which frees their TLS library's
  // state), the others left to run out, so that a relay that never answers
  // holds nothing up.
  void endFatalSenders() {
    std::lock_guard lock(fatalMutex_);
    for (auto& [sender, mail] : fatalSenders_) {
      bool finished = false;
      {
        std::lock_guard mailLock(mail->mutex);
        finished = mail->finished;
      }
      if (finished) {
        sender.join();
      } else {
        sender.detach();
      }
    }
    fatalSenders_.clear();
  }

  bool flush(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    ++flushing_;
    work_.notify_all();
    const bool done =
        settled_.wait_for(lock, within, [&] { return ready_.empty() && digest_.empty() && busy_ == 0; });
    --flushing_;
    return done;
  }

  // Waits until `senders` senders wait for work, so that the first alerts
  // find them free.
  void awaitSenders(int senders) {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [&] { return waiting_ >= senders; });
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
  }

 private:
  // Senders waiting that no single alert is meant for yet.
  std::size_t freeSenders() const {
    const auto waiting = static_cast<std::size_t>(waiting_);
    return waiting > ready_.size() ? waiting - ready_.size() : 0;
  }

  // The token bucket: `burst` tokens, one more every `refill`.
  void refill() {
    const auto now = Steady::now();
    const double gained = std::chrono::duration<double>(now - refilled_) / limits_.refill;
    tokens_ = std::min<double>(limits_.burst, tokens_ + gained);
    refilled_ = now;
  }
  bool takeToken() {
    refill();
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }
  Steady::time_point nextToken() {
    refill();
    const double missing = std::max(0.0, 1 - tokens_);
    return refilled_ + std::chrono::ceil<Steady::duration>(limits_.refill * missing);
  }

  std::optional<Error> sendAlone(const logging::Entry& entry) {
    auto failure = mailer_->SendEmail(recipient_, createMessage(entry, kAppName, sender_.current()));
    if (stats_) {
      stats_->alertMailSent(!failure);
      stats_->alertsOut(failure ? "failed" : "mailed", 1);
    }
    return failure;
  }

  std::optional<Error> sendDigest(const AlertDigest& digest) {
    auto failure = mailer_->SendEmail(recipient_, digest.render(kAppName, sender_.current()));
    if (stats_) {
      stats_->alertMailSent(!failure);
      stats_->alertsOut(failure ? "failed" : "digested", digest.entries());
    }
    return failure;
  }

  const std::shared_ptr<const Mailer> mailer_;
  const std::string recipient_;
  const SenderAddress sender_;
  AlertMailStats* const stats_;
  const FailureReport reportFailure_;
  const AlertLimits limits_;

  std::mutex mutex_;
  std::condition_variable work_;     // senders wait here for work
  std::condition_variable settled_;  // a mail ended
  std::deque<logging::Entry> ready_;  // single alerts, at most one per waiting sender
  AlertDigest digest_;
  int waiting_ = 0;   // senders waiting for work
  int busy_ = 0;      // mails under way
  int flushing_ = 0;  // flushes waiting
  bool stopping_ = false;
  double tokens_;
  Steady::time_point refilled_;
  std::mutex fatalMutex_;
  std::vector<std::pair<std::thread, std::shared_ptr<FatalMail>>> fatalSenders_;  // see endFatalSenders
};

LogMailer::LogMailer(std::shared_ptr<const Mailer> mailer, std::string recipient, SenderAddress sender,
                     AlertMailStats* stats, FailureReport reportFailure, AlertLimits limits)
    : core_(std::make_shared<Core>(std::move(mailer), std::move(recipient), std::move(sender), stats,
                                   std::move(reportFailure), limits)) {
  const int senders = std::max(1, core_->limits().senders);
  for (int i = 0; i < senders; ++i) senders_.emplace_back([core = core_] { core->sendAlerts(); });
  core_->awaitSenders(senders);
}

LogMailer::~LogMailer() {
  core_->stop();
  for (auto& sender : senders_) sender.join();
  core_->endFatalSenders();
}

std::span<const logging::Level> LogMailer::levels() const { return kAlertLevels; }

std::optional<std::string> LogMailer::fire(const logging::Entry& entry) {
  if (entry.level == logging::Level::Fatal || entry.level == logging::Level::Panic) return core_->fireFatal(entry);
  core_->accept(entry);
  return std::nullopt;
}

const Mailer& LogMailer::mailer() const { return core_->mailer(); }
const std::string& LogMailer::recipient() const { return core_->recipient(); }
const AlertLimits& LogMailer::limits() const { return core_->limits(); }

bool LogMailer::flush(std::chrono::milliseconds within) { return core_->flush(within); }

std::shared_ptr<LogMailer> newLogMailer(std::shared_ptr<const Mailer> mailer, const MailSettings& settings,
                                        logging::Logger& logger, AlertMailStats* stats,
                                        const AlertLimits& limits) {
  if (!mailer) return nullptr;
  auto hook = std::make_shared<LogMailer>(
      std::move(mailer), alertRecipient(settings), SenderAddress::fromSettings(settings), stats,
      [&logger](std::string_view failure) { logger.reportHookFailure(failure); }, limits);
  logger.addHook(hook);
  return hook;
}

}  // namespace corvane::email
