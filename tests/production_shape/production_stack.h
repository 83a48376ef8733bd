#pragma once

// The production shape on loopback, every process on ports of its own
// choosing: a Redis master, a replica of it and a Sentinel monitoring them;
// corvane-dev-store (with its agents following Redis through the Sentinel)
// and corvane-dev-lambda; three server replicas announcing through the
// Sentinel and counting into their metrics; nginx in front of them from the
// shipped deploy/nginx/corvane.conf.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/running_server.h"
#include "corvane/store/v1/store_service.grpc.pb.h"
#include "production_shape/nginx_front.h"
#include "testing/child_process.h"
#include "testing/redis_server.h"
#include "testing/temp_dir.h"

namespace corvane::productionshape {

class ProductionStack {
 public:
  static constexpr const char* kMasterName = "corvane";
  static constexpr std::size_t kReplicas = 3;

  // Starts everything, the Store seeded with `seedJson`; returns once nginx
  // listens and the Sentinel knows the Redis replica (so that it can fail over).
  explicit ProductionStack(const std::string& seedJson);
  ~ProductionStack();

  testing::RedisServer& redisMaster() { return master_; }
  testing::RedisServer& redisReplica() { return replica_; }
  testing::ChildProcess& store() { return *store_; }
  testing::RunningServer& server(std::size_t i) { return *servers_.at(i); }
  NginxFront& front() { return *front_; }

  // Asks the Sentinel to fail the master over at once; empty when it started,
  // else its error answer (e.g. while it does not know a good replica yet).
  std::string startFailover();
  // True once the Sentinel names the former replica as master and the former
  // master replicates it (the Sentinel has reconfigured both ends).
  bool failoverSettled();
  // The port of the master the Sentinel names now.
  std::uint16_t currentMasterPort();

  // Returns once the agents have handled every announcement published before
  // the call: markers are published on the current master until the Store logs
  // one. The agents read their messages in order, so every announcement they
  // heard has been applied by then, and those they did not hear never will be.
  void syncAgents();

  // Brings the agent of a device that was silent back (the Store's agents
  // take the word on Redis); returns once the Store logged it.
  void resumeAgent(const std::string& deviceId);

  // A device's current configuration in the Store (empty when it has none).
  std::string currentConfig(const std::string& deviceId);

  // The /metrics text of server `i` (scraped with curl).
  std::string metrics(std::size_t i);

  // Reads what the Store has logged, so that its standard error never fills.
  void drainLogs();

 private:
  testing::TempDir dir_;
  testing::RedisServer master_;
  testing::RedisServer replica_;
  testing::RedisSentinel sentinel_;
  std::unique_ptr<testing::ChildProcess> store_;
  std::unique_ptr<testing::ChildProcess> lambda_;
  std::vector<std::unique_ptr<testing::RunningServer>> servers_;
  std::vector<int> metricsPorts_;
  std::unique_ptr<NginxFront> front_;
  std::unique_ptr<store::v1::Store::Stub> storeStub_;
  int markers_ = 0;
};

}  // namespace corvane::productionshape
