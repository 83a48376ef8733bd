#include "redis/subscriber.h"

#include <exception>
#include <utility>

#include "redis/connection.h"
#include "redis/dialers.h"

namespace corvane::redis {

using detail::Connection;
using detail::Timeouts;

Subscriber::Subscriber(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

Subscriber::~Subscriber() = default;

Result<std::unique_ptr<Subscriber>> Subscriber::subscribe(const CallContext& ctx, std::string_view url,
                                                          const std::vector<std::string>& channels,
                                                          const ClientOptions& clientOptions) {
  auto options = parseRedisUrl(url);
  if (!options.ok()) return options.error();
  return subscribe(ctx, options.value(), channels, clientOptions);
}

Result<std::unique_ptr<Subscriber>> Subscriber::subscribe(const CallContext& ctx, const RedisOptions& options,
                                                          const std::vector<std::string>& channels,
                                                          const ClientOptions& clientOptions) {
  if (channels.empty()) return Error::local("redis: no channel to subscribe to");
  return open(ctx, options, "SUBSCRIBE", channels, clientOptions);
}

Result<std::unique_ptr<Subscriber>> Subscriber::subscribeToPatterns(const CallContext& ctx, std::string_view url,
                                                                    const std::vector<std::string>& patterns,
                                                                    const ClientOptions& clientOptions) {
  auto options = parseRedisUrl(url);
  if (!options.ok()) return options.error();
  return subscribeToPatterns(ctx, options.value(), patterns, clientOptions);
}

Result<std::unique_ptr<Subscriber>> Subscriber::subscribeToPatterns(const CallContext& ctx,
                                                                    const RedisOptions& options,
                                                                    const std::vector<std::string>& patterns,
                                                                    const ClientOptions& clientOptions) {
  if (patterns.empty()) return Error::local("redis: no pattern to subscribe to");
  return open(ctx, options, "PSUBSCRIBE", patterns, clientOptions);
}

Result<std::unique_ptr<Subscriber>> Subscriber::open(const CallContext& ctx, const RedisOptions& options,
                                                     std::string_view command, const std::vector<std::string>& names,
                                                     const ClientOptions& clientOptions) {
  if (ctx.done()) return Error::local(detail::contextError(ctx));
  try {
    auto dialer = detail::makeDialer(options, clientOptions);
    if (!dialer.ok()) return dialer.error();
    auto dialled = dialer.value()(ctx);
    if (!dialled.ok()) return dialled.error();
    const auto* server = std::get_if<ConnectOptions>(&options);
    std::unique_ptr<Subscriber> subscriber(new Subscriber(std::move(dialled.value())));

    std::vector<std::string> words{std::string(command)};
    words.insert(words.end(), names.begin(), names.end());
    if (auto failed = subscriber->connection_->send(words, ctx)) return *failed;
    // One confirmation per name; messages on the channels confirmed first may
    // come in between.
    const auto readTimeout = server != nullptr ? server->readTimeout : Timeouts().read;
    for (std::size_t confirmed = 0; confirmed < names.size();) {
      if (auto failed = subscriber->receive(ctx, readTimeout, confirmed)) return *failed;
    }
    return subscriber;
  } catch (const std::exception& e) {
    return Error::local(std::string("redis: ") + e.what());
  }
}

Result<std::optional<Message>> Subscriber::next(const CallContext& ctx) {
  while (received_.empty() && !interrupted_ && !failed_) {
    std::size_t confirmed = 0;  // none come after subscribe()
    failed_ = receive(ctx, std::nullopt, confirmed);
  }
  if (interrupted_) return std::optional<Message>();
  if (received_.empty()) return *failed_;
  Message message = std::move(received_.front());
  received_.pop_front();
  return std::optional<Message>(std::move(message));
}

void Subscriber::interrupt() {
  interrupted_ = true;
  connection_->interrupt();
}

std::optional<Error> Subscriber::receive(const CallContext& ctx, std::optional<std::chrono::milliseconds> timeout,
                                         std::size_t& confirmed) {
  auto reply = connection_->receive(ctx, timeout);
  if (!reply.ok()) return reply.error();
  if (reply->type == Reply::Type::Error) return Error::local(reply->text);
  const auto& parts = reply->elements;
  if (reply->type == Reply::Type::Array && parts.size() == 3 && parts[0].type == Reply::Type::String) {
    if (parts[0].text == "message" && parts[1].type == Reply::Type::String && parts[2].type == Reply::Type::String) {
      received_.push_back(Message{parts[1].text, parts[2].text});
      return std::nullopt;
    }
    if (parts[0].text == "subscribe" || parts[0].text == "psubscribe") {
      ++confirmed;
      return std::nullopt;
    }
  }
  // A message on a channel matching a pattern: the pattern, the channel, the payload.
  if (reply->type == Reply::Type::Array && parts.size() == 4 && parts[0].type == Reply::Type::String &&
      parts[0].text == "pmessage" && parts[2].type == Reply::Type::String && parts[3].type == Reply::Type::String) {
    received_.push_back(Message{parts[2].text, parts[3].text});
    return std::nullopt;
  }
  return Error::local("redis: unexpected answer on a subscription: " + detail::summary(reply.value()));
}

}  // namespace corvane::redis
