/*
 * Implements the generated Store stub interface over one gRPC channel. One list macro is expanded
 * twice, for the stub and for its nested callback class, so that a unary method gets its full set
 * of overrides in both from a single entry. Overrides that only forward are defined in place and
 * go through one wrapped stub, which the callback class reaches by a reference back to its owner;
 * the others are only declared here. Members are built in an order that matters, since the method
 * descriptors need the channel and the name strings to exist before them.
 */
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/impl/rpc_method.h>

#include <memory>
#include <string>

#include "corvane/store/v1/store_service.grpc.pb.h"

namespace corvane::storeclient {

// The Store's client. Its synchronous calls decode each answer themselves, so
// that an answer that does not decode (a truncated message, invalid UTF-8 in
// a text field) fails with INTERNAL, naming the method, and so does an
// answer that is missing although the Store's status is OK. (gRPC's own
// stub reports the first as UNIMPLEMENTED "No message returned for unary
// request", and a client-streaming call's undecodable answer as an empty
// message with status OK.) Its callback calls (async()) decode and check
// their answers the same way; its reactor and completion-queue calls go to
// gRPC's own stub.
// The Store's unary methods, for code written once for each of them.
#define CORVANE_STORE_UNARY_METHODS(X)                                                                     \
  X(Noop)                                                                                                  \
  X(FindDevice)                                                                                            \
  X(FindDeviceConfig)                                                                                      \
  X(CreateOrFindDeviceConfig)                                                                              \
  X(FindChassis)                                                                                           \
  X(FindSubscription)                                                                                      \
  X(FindHat)                                                                                               \
  X(FindLambdas)                                                                                           \
  X(FindLambdaTriggerType)                                                                                 \
  X(FindServiceInstances)                                                                                  \
  X(FindServiceInstance)                                                                                   \
  X(UpdateServiceInstance)                                                                                 \
  X(FindEndpoint)                                                                                          \
  X(CreateEndpoint)                                                                                        \
  X(FindFileInfos)

// An instance has to stay at the address where it was built: async_ holds a reference to it, and
// the method descriptors hold pointers into its own name strings.
class CheckedStoreStub final : public corvane::store::v1::Store::StubInterface {
 public:
  // Members are built in the order they are declared, whatever order an initialiser list uses:
  // channel_, inner_, then the method names and descriptors, and async_ at the end.
  explicit CheckedStoreStub(std::shared_ptr<grpc::ChannelInterface> channel);

// For Noop this yields the declared Noop(), the forwarding AsyncNoopRaw() and
// PrepareAsyncNoopRaw(), the path "/corvane.store.v1.Store/Noop" and its descriptor. The name
// string has to come before the descriptor, because RpcMethod keeps just the c_str() pointer. The
// Raw methods call release() because gRPC's interface wraps the pointer they return in a
// unique_ptr of its own; without it the reader would be destroyed on return. Ending in "public:"
// lets the expansions follow one another.
#define CORVANE_STORE_UNARY(Method)                                                                    \
  grpc::Status Method(grpc::ClientContext* context, const corvane::store::v1::Method##Request& request, \
                      corvane::store::v1::Method##Response* response) override;                      \
                                                                                                       \
 private:                                                                                              \
  grpc::ClientAsyncResponseReaderInterface<corvane::store::v1::Method##Response>* Async##Method##Raw(  \
      grpc::ClientContext* context, const corvane::store::v1::Method##Request& request,                \
      grpc::CompletionQueue* cq) override {                                                            \
    return inner_->Async##Method(context, request, cq).release();                                      \
  }                                                                                                    \
  grpc::ClientAsyncResponseReaderInterface<corvane::store::v1::Method##Response>*                      \
      PrepareAsync##Method##Raw(grpc::ClientContext* context,                                          \
                                const corvane::store::v1::Method##Request& request,                    \
                                grpc::CompletionQueue* cq) override {                                  \
    return inner_->PrepareAsync##Method(context, request, cq).release();                               \
  }                                                                                                    \
  const std::string method##Method##Name_ = "/corvane.store.v1.Store/" #Method;                        \
  const grpc::internal::RpcMethod method##Method##_{method##Method##Name_.c_str(),                     \
                                                    grpc::internal::RpcMethod::NORMAL_RPC, channel_};  \
                                                                                                       \
 public:

 private:
  // Declared first: the methods below register themselves with it.
  std::shared_ptr<grpc::ChannelInterface> channel_;
  // Serves the completion-queue calls of this class and the reactor calls of CheckedAsync.
  std::unique_ptr<corvane::store::v1::Store::Stub> inner_;

 public:
  // A name in the list must match the service's method exactly, since the request type, the
  // response type and the path on the wire are all pasted together from it.
  CORVANE_STORE_UNARY_METHODS(CORVANE_STORE_UNARY)
#undef CORVANE_STORE_UNARY

  class async_interface* async() override { return &async_; }

 private:
  // Client streaming has another signature than the unary calls, so this method is written by hand
  // rather than listed in the macro. The caller owns the returned writer, and `response` must stay
  // alive until Finish() has filled it.
  grpc::ClientWriterInterface<corvane::store::v1::StreamUploadedFileRequest>* StreamUploadedFileRaw(
      grpc::ClientContext* context, corvane::store::v1::StreamUploadedFileResponse* response) override;
  // By gRPC's convention this form starts the call at once and reports the start on `cq` with
  // `tag`.
  grpc::ClientAsyncWriterInterface<corvane::store::v1::StreamUploadedFileRequest>* AsyncStreamUploadedFileRaw(
      grpc::ClientContext* context, corvane::store::v1::StreamUploadedFileResponse* response,
      grpc::CompletionQueue* cq, void* tag) override {
    return inner_->AsyncStreamUploadedFile(context, response, cq, tag).release();
  }
  // Takes no tag because nothing is started yet: the caller starts the call with StartCall(tag) on
  // the writer.
  grpc::ClientAsyncWriterInterface<corvane::store::v1::StreamUploadedFileRequest>* PrepareAsyncStreamUploadedFileRaw(
      grpc::ClientContext* context, corvane::store::v1::StreamUploadedFileResponse* response,
      grpc::CompletionQueue* cq) override {
    return inner_->PrepareAsyncStreamUploadedFile(context, response, cq).release();
  }
  // Must stay above methodStreamUploadedFile_, which points into this string.
  const std::string methodStreamUploadedFileName_ = "/corvane.store.v1.Store/StreamUploadedFile";
  const grpc::internal::RpcMethod methodStreamUploadedFile_{methodStreamUploadedFileName_.c_str(),
                                                            grpc::internal::RpcMethod::CLIENT_STREAMING, channel_};

  // The callback calls, checked as the synchronous ones are.
  class CheckedAsync final : public async_interface {
   public:
    // Just binds the reference and calls nothing on the stub, which is still under construction
    // when async_ is built.
    explicit CheckedAsync(CheckedStoreStub& stub) : stub_(stub) {}

// Gives each method two overloads, told apart by the last argument: the std::function one is
// defined out of line, the reactor one forwards. In both, request and response are the caller's
// and must live until the call reports its end.
#define CORVANE_STORE_ASYNC_UNARY(Method)                                                                   \
  void Method(grpc::ClientContext* context, const corvane::store::v1::Method##Request* request,              \
              corvane::store::v1::Method##Response* response, std::function<void(grpc::Status)> done) override; \
  void Method(grpc::ClientContext* context, const corvane::store::v1::Method##Request* request,              \
              corvane::store::v1::Method##Response* response, grpc::ClientUnaryReactor* reactor) override {  \
    stub_.inner_->async()->Method(context, request, response, reactor);                                     \
  }
    CORVANE_STORE_UNARY_METHODS(CORVANE_STORE_ASYNC_UNARY)
#undef CORVANE_STORE_ASYNC_UNARY

    void StreamUploadedFile(
        grpc::ClientContext* context, corvane::store::v1::StreamUploadedFileResponse* response,
        grpc::ClientWriteReactor<corvane::store::v1::StreamUploadedFileRequest>* reactor) override {
      // `response` must outlive the call, which ends with the reactor's OnDone.
      stub_.inner_->async()->StreamUploadedFile(context, response, reactor);
    }

   private:
    // Not owned. As a nested class, CheckedAsync may use the stub's private inner_ through it.
    CheckedStoreStub& stub_;
  };
  // async() hands out this member's address, so a pointer got from it is good only as long as the
  // stub lives.
  CheckedAsync async_{*this};
};

}  // namespace corvane::storeclient
