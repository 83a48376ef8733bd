#pragma once

// The Fleet service as its tests reach it: over gRPC on loopback, the fake
// Store behind it, no Lambda service, its log lines captured.

#include <gtest/gtest.h>

#include <memory>

#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "fleet/fleet_grpc_server.h"
#include "testing/log_capture.h"

namespace corvane::fleet {

class FleetFixture : public ::testing::Test {
 protected:
  fakes::FakeStore store_;
  fakes::LoopbackServer peers_{{&store_}};
  testing::LogCapture capture_;
  FleetGrpcServer server_{CallContext::background(), corvane::store::v1::Store::NewStub(peers_.channel()), nullptr,
                          capture_.logger()};
  fakes::LoopbackServer front_{{&server_}};
  std::unique_ptr<fleetpb::Fleet::Stub> client_ = fleetpb::Fleet::NewStub(front_.channel());
};

}  // namespace corvane::fleet
