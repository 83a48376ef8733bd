#pragma once

// Asking a server's standard health service, for the tests that check it
// directly, through the server's front and through nginx.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <string>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"

namespace corvane::testing {

// What a Check answered: its status code and, when it succeeded, the
// serving status (UNKNOWN otherwise).
struct HealthAnswer {
  grpc::StatusCode code = grpc::StatusCode::OK;
  grpc::health::v1::HealthCheckResponse::ServingStatus status = grpc::health::v1::HealthCheckResponse::UNKNOWN;
  std::string message{};  // the status's message, for failure output
};

inline HealthAnswer checkHealth(grpc::health::v1::Health::StubInterface& stub, const std::string& service) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(service);
  grpc::health::v1::HealthCheckResponse response;
  const grpc::Status status = stub.Check(&context, request, &response);
  return {status.error_code(), response.status(), status.error_message()};
}

// A service name and what Check answers for it.
struct HealthCase {
  std::string service;
  grpc::StatusCode code;
  grpc::health::v1::HealthCheckResponse::ServingStatus status;
};

// What a running server that serves answers: the server as a whole and
// every service it serves to clients, and NOT_FOUND for any other name.
inline std::vector<HealthCase> servingServerHealthCases() {
  using grpc::health::v1::HealthCheckResponse;
  return {
      {"", grpc::StatusCode::OK, HealthCheckResponse::SERVING},
      {"corvane.reconfig.v1.Reconfig", grpc::StatusCode::OK, HealthCheckResponse::SERVING},
      {"corvane.fleet.v1.Fleet", grpc::StatusCode::OK, HealthCheckResponse::SERVING},
      {"corvane.nothing.v1.Nothing", grpc::StatusCode::NOT_FOUND, HealthCheckResponse::UNKNOWN},
  };
}

}  // namespace corvane::testing
