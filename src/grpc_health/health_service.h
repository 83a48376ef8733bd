#pragma once

// The standard gRPC health service, grpc.health.v1.Health: Check and Watch
// (the schema Debian's grpc-proto ships has no List). It tells whether this
// process serves: SERVING from the start, NOT_SERVING once a stop has begun.
// It says nothing of the peers the server calls; see the README.

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"

namespace corvane::grpc_health {

using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

class HealthWatch;

class HealthService final : public grpc::health::v1::Health::CallbackService {
 public:
  // Watch streams open at once, over all clients. Clients that balance by
  // health (gRPC's client-side health checking) keep one a replica per
  // channel; the platform's callers are a handful of services. Each stream
  // holds gRPC's call state (a few KiB), one small answer and no thread;
  // the name it asked about is not kept. A Watch beyond the bound is answered
  // RESOURCE_EXHAUSTED at once; Check is never bounded by it.
  static constexpr std::size_t kDefaultMaxWatches = 256;

  // Serves the server as a whole ("") and each service in `services`, by
  // its full name (e.g. "corvane.reconfig.v1.Reconfig"); any other name is
  // unknown (Check: NOT_FOUND; Watch: SERVICE_UNKNOWN).
  explicit HealthService(const std::vector<std::string>& services, std::size_t maxWatches = kDefaultMaxWatches);
  ~HealthService() override;

  // The stop has begun: every name turns NOT_SERVING for good, and each Watch
  // stream is sent that and then ended (UNAVAILABLE), so that no stream
  // holds a draining connection open. Watches begun later are answered the
  // same way at once.
  void stopServing();

  // Watch streams open now.
  std::size_t openWatches() const;

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* context,
                                  const grpc::health::v1::HealthCheckRequest* request,
                                  grpc::health::v1::HealthCheckResponse* response) override;
  grpc::ServerWriteReactor<grpc::health::v1::HealthCheckResponse>* Watch(
      grpc::CallbackServerContext* context, const grpc::health::v1::HealthCheckRequest* request) override;

 private:
  friend class HealthWatch;
  // Requires mutex_.
  ServingStatus statusOf(const std::string& service) const;
  void forget(std::list<HealthWatch*>::iterator place);

  const std::size_t maxWatches_;
  mutable std::mutex mutex_;  // guards everything below and each watch's state
  std::map<std::string, ServingStatus> statuses_;
  std::list<HealthWatch*> watches_;
  bool stopping_ = false;
};

}  // namespace corvane::grpc_health
