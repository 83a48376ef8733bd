#pragma once

#include <grpcpp/support/status.h>

#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvane {

// A failure handed back up the call chain as a value. It is either a status a
// peer (the Store, the Lambda service) answered with, which must reach our own
// caller unchanged, or a failure of our own, which reaches the caller as
// UNKNOWN with its text.
class Error {
 public:
  static Error local(std::string message) { return Error(std::move(message)); }
  // A failure of our own that our caller should see with a code other than
  // UNKNOWN (a missing precondition, say). Still not a peer's status.
  static Error local(grpc::StatusCode code, std::string message) {
    Error error(std::move(message));
    error.localCode_ = code;
    return error;
  }
  static Error fromPeer(grpc::Status status) { return Error(std::move(status)); }

  // The text logs show: a local failure's own text, or a peer's status as
  // statusText writes it ("NOT_FOUND: device d-1 not found").
  std::string message() const;

  bool isPeerStatus() const { return peerStatus_.has_value(); }
  // The peer's status code; none for a local failure, whatever it says.
  std::optional<grpc::StatusCode> peerCode() const;

  // The status our own gRPC caller receives.
  grpc::Status toGrpcStatus() const;

  // Equal when both are local failures with the same code and text, or both
  // are peers' statuses with the same code, message and details.
  bool operator==(const Error& other) const;

 private:
  explicit Error(std::string message) : localMessage_(std::move(message)) {}
  explicit Error(grpc::Status status) : peerStatus_(std::move(status)) {}

  std::string localMessage_;
  grpc::StatusCode localCode_ = grpc::StatusCode::UNKNOWN;
  std::optional<grpc::Status> peerStatus_;
};

// How test failures print an error: Error::local("text"), with the code
// before the text when it is not UNKNOWN, or Error::fromPeer(<statusText>).
void PrintTo(const Error& error, std::ostream* out);

// The canonical upper-case name of a status code ("NOT_FOUND",
// "DEADLINE_EXCEEDED", ...); "code <number>" for a number gRPC does not define.
std::string statusCodeName(grpc::StatusCode code);

// A status as people read it: "<CODE>: <message>" ("NOT_FOUND: device d-1 not
// found"), or only "<CODE>" when the message is empty.
std::string statusText(const grpc::Status& status);

// Whether `error` is a peer's gRPC status with `code`; false for no error and
// for a local failure.
bool IsGrpcError(const std::optional<Error>& error, grpc::StatusCode code);
bool IsGrpcError(const Error& error, grpc::StatusCode code);

// A value or the error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Success, or the error of a step that gives no value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  static Status success() { return Status(); }
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }
  const std::optional<Error>& maybeError() const { return error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace corvane
