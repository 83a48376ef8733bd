#include "errors/error.h"

namespace corvane {

std::string_view statusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Code";
  }
}

std::string Error::message() const {
  if (!peerStatus_) return localMessage_;
  std::string name(statusCodeName(peerStatus_->error_code()));
  if (name == "Code") name = "Code(" + std::to_string(static_cast<int>(peerStatus_->error_code())) + ")";
  return "rpc error: code = " + name + " desc = " + peerStatus_->error_message();
}

std::optional<grpc::StatusCode> Error::peerCode() const {
  if (!peerStatus_) return std::nullopt;
  return peerStatus_->error_code();
}

grpc::Status Error::toGrpcStatus() const {
  if (peerStatus_) return *peerStatus_;
  return grpc::Status(localCode_, localMessage_);
}

bool IsGrpcError(const Error& error, grpc::StatusCode code) { return error.peerCode() == code; }

bool IsGrpcError(const std::optional<Error>& error, grpc::StatusCode code) {
  return error.has_value() && IsGrpcError(*error, code);
}

}  // namespace corvane
