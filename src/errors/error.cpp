#include "errors/error.h"

#include <ostream>

namespace corvane {

std::string statusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    default: return "code " + std::to_string(static_cast<int>(code));
  }
}

std::string statusText(const grpc::Status& status) {
  std::string text = statusCodeName(status.error_code());
  if (!status.error_message().empty()) text += ": " + status.error_message();
  return text;
}

std::string Error::message() const {
  if (!peerStatus_) return localMessage_;
  return statusText(*peerStatus_);
}

std::optional<grpc::StatusCode> Error::peerCode() const {
  if (!peerStatus_) return std::nullopt;
  return peerStatus_->error_code();
}

grpc::Status Error::toGrpcStatus() const {
  if (peerStatus_) return *peerStatus_;
  return grpc::Status(localCode_, localMessage_);
}

bool Error::operator==(const Error& other) const {
  if (peerStatus_.has_value() != other.peerStatus_.has_value()) return false;
  if (peerStatus_) {
    return peerStatus_->error_code() == other.peerStatus_->error_code() &&
           peerStatus_->error_message() == other.peerStatus_->error_message() &&
           peerStatus_->error_details() == other.peerStatus_->error_details();
  }
  return localCode_ == other.localCode_ && localMessage_ == other.localMessage_;
}

void PrintTo(const Error& error, std::ostream* out) {
  if (error.isPeerStatus()) {
    *out << "Error::fromPeer(" << error.message() << ")";
    return;
  }
  const grpc::StatusCode code = error.toGrpcStatus().error_code();
  *out << "Error::local(";
  if (code != grpc::StatusCode::UNKNOWN) *out << statusCodeName(code) << ", ";
  *out << "\"" << error.message() << "\")";
}

bool IsGrpcError(const Error& error, grpc::StatusCode code) { return error.peerCode() == code; }

bool IsGrpcError(const std::optional<Error>& error, grpc::StatusCode code) {
  return error.has_value() && IsGrpcError(*error, code);
}

}  // namespace corvane
