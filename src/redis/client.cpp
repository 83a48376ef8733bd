#include "redis/client.h"

#include <exception>
#include <utility>

#include "redis/connection.h"
#include "redis/dialers.h"
#include "redis/pool.h"

namespace corvane::redis {
namespace {

using detail::Lease;
using detail::Pool;
using detail::summary;

class PooledClient final : public RedisClient {
 public:
  PooledClient(std::size_t size, std::chrono::milliseconds poolTimeout, Pool::Dialer dialer, bool throughSentinel,
               metrics::ServerMetrics* metrics)
      : pool_(size, poolTimeout, std::move(dialer), metrics), throughSentinel_(throughSentinel) {}

  Status ping(const CallContext& ctx) override {
    auto reply = command(ctx, {"PING"});
    if (!reply.ok()) return reply.error();
    if (reply->type != Reply::Type::Status || reply->text != "PONG") {
      return Error::local("redis: unexpected answer to PING: " + summary(reply.value()));
    }
    return Status::success();
  }

  Status publish(const CallContext& ctx, std::string_view channel, std::string_view message) override {
    auto receivers = publishCounted(ctx, channel, message);
    if (!receivers.ok()) return receivers.error();
    return Status::success();
  }

  Result<long long> publishCounted(const CallContext& ctx, std::string_view channel,
                                   std::string_view message) override {
    auto reply = command(ctx, {"PUBLISH", std::string(channel), std::string(message)});
    if (!reply.ok()) return reply.error();
    if (reply->type != Reply::Type::Integer) {
      return Error::local("redis: unexpected answer to PUBLISH: " + summary(reply.value()));
    }
    return reply->integer;
  }

  Result<Reply> command(const CallContext& ctx, std::vector<std::string> args) override {
    if (args.empty()) return Error::local("redis: empty command");
    if (ctx.done()) return Error::local(detail::contextError(ctx));
    for (int attempt = 0;; ++attempt) {
      auto taken = pool_.take(ctx);
      if (!taken.ok()) return taken.error();
      const Lease connection(pool_, std::move(taken.value()));
      auto reply = connection->roundTrip(args, ctx);
      if (!reply.ok()) {
        // The master may have moved: the next connections ask the sentinel.
        if (throughSentinel_ && connection->broken()) pool_.dropIdle();
        return reply.error();
      }
      if (reply->type != Reply::Type::Error) return reply;
      if (throughSentinel_ && reply->text.starts_with("READONLY ")) {
        // The master became a replica; the command was not run, so it is
        // safe to send it once more to the master the sentinel names now.
        pool_.dropIdle();
        if (attempt == 0) continue;
      }
      return Error::local(reply->text);
    }
  }

 private:
  Pool pool_;
  const bool throughSentinel_;
};

}  // namespace

Result<std::unique_ptr<RedisClient>> makeRedisClient(const RedisOptions& options, const ClientOptions& clientOptions) {
  try {
    auto dialer = detail::makeDialer(options, clientOptions);
    if (!dialer.ok()) return dialer.error();
    const auto* server = std::get_if<ConnectOptions>(&options);
    const ConnectOptions pool = server != nullptr ? *server : ConnectOptions();
    return std::unique_ptr<RedisClient>(
        std::make_unique<PooledClient>(pool.poolSize, pool.poolTimeout, std::move(dialer.value()), server == nullptr,
                                       clientOptions.metrics));
  } catch (const std::exception& e) {
    return Error::local(std::string("redis: ") + e.what());
  }
}

Result<std::unique_ptr<RedisClient>> NewRedisClient(const CallContext& ctx, const RedisOptions& options,
                                                    const ClientOptions& clientOptions) {
  auto client = makeRedisClient(options, clientOptions);
  if (!client.ok()) return client;
  if (Status pinged = client.value()->ping(ctx); !pinged.ok()) return pinged.error();
  return client;
}

Result<std::unique_ptr<RedisClient>> NewRedisClient(const CallContext& ctx, std::string_view url,
                                                    const ClientOptions& clientOptions) {
  auto options = parseRedisUrl(url);
  if (!options.ok()) return options.error();
  return NewRedisClient(ctx, options.value(), clientOptions);
}

}  // namespace corvane::redis
