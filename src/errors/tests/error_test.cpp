#include "errors/error.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

TEST(Error, PeerStatusesPassThroughAndLocalFailuresBecomeUnknown) {
  const Error peer = Error::fromPeer(grpc::Status(grpc::StatusCode::NOT_FOUND, "device d-1 not found"));
  EXPECT_EQ(peer.message(), "NOT_FOUND: device d-1 not found");
  EXPECT_EQ(peer.toGrpcStatus().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(peer.toGrpcStatus().error_message(), "device d-1 not found");

  const Error local = Error::local("device JSON: syntax error (line 1:2): unexpected token");
  EXPECT_EQ(local.message(), "device JSON: syntax error (line 1:2): unexpected token");
  EXPECT_EQ(local.toGrpcStatus().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(local.toGrpcStatus().error_message(), "device JSON: syntax error (line 1:2): unexpected token");

  const Error precondition = Error::local(grpc::StatusCode::FAILED_PRECONDITION, "no Lambda service");
  EXPECT_EQ(precondition.toGrpcStatus().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_FALSE(IsGrpcError(precondition, grpc::StatusCode::FAILED_PRECONDITION));
}

TEST(Error, APeersStatusReadsAsItsCanonicalCodeNameAndMessage) {
  struct Case {
    grpc::StatusCode code;
    std::string peerMessage;
    std::string expected;
  };
  const Case cases[] = {
      {grpc::StatusCode::CANCELLED, "the caller went away", "CANCELLED: the caller went away"},
      {grpc::StatusCode::UNKNOWN, "cannot write to 127.0.0.1:6379: broken pipe",
       "UNKNOWN: cannot write to 127.0.0.1:6379: broken pipe"},
      {grpc::StatusCode::INVALID_ARGUMENT, "lambda_id is empty", "INVALID_ARGUMENT: lambda_id is empty"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded", "DEADLINE_EXCEEDED: Deadline Exceeded"},
      {grpc::StatusCode::NOT_FOUND, "device d-1 not found", "NOT_FOUND: device d-1 not found"},
      {grpc::StatusCode::ALREADY_EXISTS, "x", "ALREADY_EXISTS: x"},
      {grpc::StatusCode::PERMISSION_DENIED, "no access", "PERMISSION_DENIED: no access"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "disk full", "RESOURCE_EXHAUSTED: disk full"},
      {grpc::StatusCode::FAILED_PRECONDITION, "no agent", "FAILED_PRECONDITION: no agent"},
      {grpc::StatusCode::ABORTED, "x", "ABORTED: x"},
      {grpc::StatusCode::OUT_OF_RANGE, "x", "OUT_OF_RANGE: x"},
      {grpc::StatusCode::UNIMPLEMENTED, "x", "UNIMPLEMENTED: x"},
      {grpc::StatusCode::INTERNAL, "full", "INTERNAL: full"},
      {grpc::StatusCode::UNAVAILABLE, "the Store is down", "UNAVAILABLE: the Store is down"},
      {grpc::StatusCode::DATA_LOSS, "store broke", "DATA_LOSS: store broke"},
      {grpc::StatusCode::UNAUTHENTICATED, "x", "UNAUTHENTICATED: x"},
      // An empty message leaves the code alone, without a dangling separator.
      {grpc::StatusCode::INTERNAL, "", "INTERNAL"},
      {grpc::StatusCode::NOT_FOUND, "", "NOT_FOUND"},
      // A number gRPC gives no name.
      {static_cast<grpc::StatusCode>(20), "odd peer", "code 20: odd peer"},
      {static_cast<grpc::StatusCode>(20), "", "code 20"},
  };
  for (const auto& c : cases) {
    const grpc::Status status(c.code, c.peerMessage);
    EXPECT_EQ(statusText(status), c.expected);
    const Error peer = Error::fromPeer(status);
    EXPECT_EQ(peer.message(), c.expected);
    // Only the text people read changes: the status goes on as the peer sent it.
    EXPECT_EQ(peer.toGrpcStatus().error_code(), c.code) << c.expected;
    EXPECT_EQ(peer.toGrpcStatus().error_message(), c.peerMessage) << c.expected;
  }
}

TEST(StatusCodeName, CanonicalNameOrTheNumberOfAnUndefinedCode) {
  EXPECT_EQ(statusCodeName(grpc::StatusCode::OK), "OK");
  EXPECT_EQ(statusCodeName(grpc::StatusCode::DEADLINE_EXCEEDED), "DEADLINE_EXCEEDED");
  EXPECT_EQ(statusCodeName(static_cast<grpc::StatusCode>(17)), "code 17");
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

TEST(Error, EqualOnlyWithTheSameKindCodeAndText) {
  const auto notFound = [](std::string message, std::string details = "") {
    return Error::fromPeer(grpc::Status(grpc::StatusCode::NOT_FOUND, std::move(message), std::move(details)));
  };
  struct Case {
    Error left;
    Error right;
    bool equal;
  };
  const Case cases[] = {
      {Error::local("smtp: greeting: timed out after 200ms"), Error::local("smtp: greeting: timed out after 200ms"),
       true},
      {Error::local("a"), Error::local("b"), false},
      {Error::local("a"), Error::local(grpc::StatusCode::UNKNOWN, "a"), true},
      {Error::local("a"), Error::local(grpc::StatusCode::FAILED_PRECONDITION, "a"), false},
      {notFound("device d-1"), notFound("device d-1"), true},
      {notFound("device d-1"), notFound("device d-2"), false},
      {notFound("device d-1", "x"), notFound("device d-1", "y"), false},
      {notFound("device d-1"), Error::fromPeer(grpc::Status(grpc::StatusCode::INTERNAL, "device d-1")), false},
      // The same text, one a peer's status and one our own failure.
      {Error::local("NOT_FOUND: device d-1"), notFound("device d-1"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.left == c.right, c.equal) << c.left.message() << " / " << c.right.message();
    EXPECT_EQ(c.right == c.left, c.equal) << c.left.message() << " / " << c.right.message();
  }
  EXPECT_EQ(std::optional<Error>(Error::local("a")), Error::local("a"));
  EXPECT_NE(std::optional<Error>(), Error::local("a"));
}

TEST(Error, TestFailuresPrintItsKindCodeAndText) {
  EXPECT_EQ(::testing::PrintToString(Error::local("smtp: greeting: timed out after 200ms")),
            "Error::local(\"smtp: greeting: timed out after 200ms\")");
  EXPECT_EQ(::testing::PrintToString(Error::local(grpc::StatusCode::FAILED_PRECONDITION, "no Lambda service")),
            "Error::local(FAILED_PRECONDITION, \"no Lambda service\")");
  EXPECT_EQ(::testing::PrintToString(Error::fromPeer(grpc::Status(grpc::StatusCode::NOT_FOUND, "device d-1"))),
            "Error::fromPeer(NOT_FOUND: device d-1)");
  EXPECT_EQ(::testing::PrintToString(std::optional<Error>(Error::local("a"))), "(Error::local(\"a\"))");
}

}  // namespace
}  // namespace corvane
