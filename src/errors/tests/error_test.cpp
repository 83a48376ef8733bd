#include "errors/error.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Error, PeerStatusesPassThroughAndLocalFailuresBecomeUnknown) {
  const Error peer = Error::fromPeer(grpc::Status(grpc::StatusCode::NOT_FOUND, "device d-1 not found"));
  EXPECT_EQ(peer.message(), "rpc error: code = NotFound desc = device d-1 not found");
  EXPECT_EQ(peer.toGrpcStatus().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(peer.toGrpcStatus().error_message(), "device d-1 not found");

  const Error local = Error::local("proto: syntax error (line 1:2): unexpected token");
  EXPECT_EQ(local.message(), "proto: syntax error (line 1:2): unexpected token");
  EXPECT_EQ(local.toGrpcStatus().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(local.toGrpcStatus().error_message(), "proto: syntax error (line 1:2): unexpected token");

  const Error precondition = Error::local(grpc::StatusCode::FAILED_PRECONDITION, "no Lambda service");
  EXPECT_EQ(precondition.toGrpcStatus().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_FALSE(IsGrpcError(precondition, grpc::StatusCode::FAILED_PRECONDITION));
}

TEST(IsGrpcError, OnlyAPeerStatusWithThatCodeCounts) {
  struct Case {
    std::optional<Error> error;
    grpc::StatusCode code;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, grpc::StatusCode::NOT_FOUND, false},
      {std::nullopt, grpc::StatusCode::OK, false},
      {Error::local("not found"), grpc::StatusCode::NOT_FOUND, false},
      {Error::local("x"), grpc::StatusCode::UNKNOWN, false},
      {Error::fromPeer(grpc::Status(grpc::StatusCode::NOT_FOUND, "")), grpc::StatusCode::NOT_FOUND, true},
      {Error::fromPeer(grpc::Status(grpc::StatusCode::INTERNAL, "")), grpc::StatusCode::NOT_FOUND, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsGrpcError(c.error, c.code), c.expected);
}

}  // namespace
}  // namespace corvane
