#include "redis/client.h"

#include <exception>
#include <utility>

#include "redis/connection.h"
#include "redis/dialers.h"
#include "redis/master_route.h"
#include "redis/pool.h"
#include "redis/sentinel_events.h"

namespace corvane::redis {
namespace {

using detail::Endpoint;
using detail::Lease;
using detail::MasterRoute;
using detail::Pool;
using detail::SentinelEvents;
using detail::summary;

// How often one command is sent again after the master switched under it:
// once for the switch, once more should a second one follow at once.
constexpr int kResendsAfterSwitch = 2;

class PooledClient final : public RedisClient {
 public:
  // `route` and `sentinel`: for a client through sentinels, the master it
  // uses and the first sentinel, whose events (and those of the sentinels it
  // knows) move the master.
  PooledClient(std::size_t size, std::chrono::milliseconds poolTimeout, Pool::Dialer dialer,
               std::shared_ptr<MasterRoute> route, std::optional<Endpoint> sentinel, const ClientOptions& options)
      : route_(std::move(route)),
        pool_(size, poolTimeout, std::move(dialer), options.stats),
        throughSentinel_(route_ != nullptr) {
    if (route_ && options.followSentinelEvents) {
      route_->onSwitch([this](const Endpoint& master) { pool_.keepOnly(master); });
      events_ = std::make_unique<SentinelEvents>(route_, *sentinel, options.logger);
    }
  }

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
    // Sent again when the master switched under it, even when the old master
    // may have run it: an announcement is better received twice than lost.
    auto reply = run(ctx, {"PUBLISH", std::string(channel), std::string(message)}, true);
    if (!reply.ok()) return reply.error();
    if (reply->type != Reply::Type::Integer) {
      return Error::local("redis: unexpected answer to PUBLISH: " + summary(reply.value()));
    }
    return reply->integer;
  }

  Result<Reply> command(const CallContext& ctx, std::vector<std::string> args) override {
    return run(ctx, args, false);
  }

 private:
  // Sends the command on a connection of the pool. A command refused unsent
  // because the master switched is sent again on a connection to the new
  // one; so is one interrupted by the switch after it was sent, when
  // `resendAfterSwitch` says that running it twice does no harm.
  Result<Reply> run(const CallContext& ctx, const std::vector<std::string>& args, bool resendAfterSwitch) {
    if (args.empty()) return Error::local("redis: empty command");
    if (ctx.done()) return Error::local(detail::contextError(ctx));
    int resends = 0;
    for (int attempt = 0;; ++attempt) {
      auto taken = pool_.take(ctx);
      if (!taken.ok()) return taken.error();
      const Lease connection(pool_, std::move(taken.value()));
      auto reply = connection->roundTrip(args, ctx);
      if (!reply.ok()) {
        if (connection->retired() && resends < kResendsAfterSwitch &&
            (connection->refusedAsRetired() || resendAfterSwitch)) {
          ++resends;
          --attempt;
          continue;
        }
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

  const std::shared_ptr<MasterRoute> route_;  // null for a single server
  Pool pool_;
  const bool throughSentinel_;
  std::unique_ptr<SentinelEvents> events_;  // last: its threads end first
};

}  // namespace

Result<std::unique_ptr<RedisClient>> makeRedisClient(const RedisOptions& options, const ClientOptions& clientOptions) {
  try {
    std::shared_ptr<MasterRoute> route;
    std::optional<Endpoint> sentinel;
    if (const auto* throughSentinel = std::get_if<SentinelOptions>(&options)) {
      auto endpoint = detail::sentinelEndpointOf(*throughSentinel);
      if (!endpoint.ok()) return endpoint.error();
      sentinel = std::move(endpoint.value());
      route = std::make_shared<MasterRoute>(throughSentinel->masterName, clientOptions.logger, clientOptions.stats);
    }
    auto dialer = detail::makeDialer(options, clientOptions, route);
    if (!dialer.ok()) return dialer.error();
    const auto* server = std::get_if<ConnectOptions>(&options);
    const ConnectOptions pool = server != nullptr ? *server : ConnectOptions();
    return std::unique_ptr<RedisClient>(std::make_unique<PooledClient>(
        pool.poolSize, pool.poolTimeout, std::move(dialer.value()), std::move(route), std::move(sentinel),
        clientOptions));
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
