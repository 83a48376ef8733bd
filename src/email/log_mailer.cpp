#include "email/log_mailer.h"

#include <array>
#include <ctime>

#include "logging/level.h"
#include "metrics/server_metrics.h"

namespace corvane::email {
namespace {

constexpr std::array kAlertLevels{logging::Level::Panic, logging::Level::Fatal, logging::Level::Error};

// "YYYYMMDD hh:mm:ss" in local time, as "20240229 12:11:12".
std::string localStamp(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%d %H:%M:%S", &local);
  return std::string(text, n);
}

}  // namespace

LogMailer::LogMailer(std::shared_ptr<const Mailer> mailer, std::string recipient, SenderAddress sender,
                     metrics::ServerMetrics* metrics)
    : mailer_(std::move(mailer)), recipient_(std::move(recipient)), sender_(std::move(sender)), metrics_(metrics) {}

std::span<const logging::Level> LogMailer::levels() const { return kAlertLevels; }

std::optional<std::string> LogMailer::fire(const logging::Entry& entry) {
  const std::string message = createMessage(entry, kAppName, sender_.current());
  auto failure = mailer_->SendEmail(recipient_, message);
  if (metrics_) metrics_->alertMailSent(!failure);
  if (failure) return failure->message();
  return std::nullopt;
}

std::shared_ptr<LogMailer> newLogMailer(std::shared_ptr<const Mailer> mailer, const settings::Settings& settings,
                                        logging::Logger& logger, metrics::ServerMetrics* metrics) {
  if (!mailer) return nullptr;
  auto hook = std::make_shared<LogMailer>(std::move(mailer), alertRecipient(settings),
                                          SenderAddress::fromSettings(settings), metrics);
  logger.addHook(hook);
  return hook;
}

std::string createMessage(const logging::Entry& entry, std::string_view appname, std::string_view from) {
  const std::string_view level = logging::levelName(entry.level);
  std::string text;
  text.reserve(128 + 2 * entry.message.size());
  text.append("Subject: ").append(appname).append(": [").append(level).append("] ").append(entry.message);
  text.append("\r\nFrom: ").append(from).append("\r\n\r\n");
  text.append(localStamp(entry.time)).append(" - ").append(entry.message).append("\r\n");
  text.append("map[");
  bool first = true;
  for (const auto& [key, value] : entry.fields) {
    if (!first) text += ' ';
    first = false;
    text.append(key).append(":").append(value);
  }
  text += ']';
  return text;
}

}  // namespace corvane::email
