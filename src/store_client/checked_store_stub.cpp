/*
 * Calls the Store over gRPC but receives its answers as raw bytes and decodes them here, so that
 * an undecodable answer becomes an INTERNAL status naming the method. Unary calls pass through
 * unary() or unaryCallback(), for which the macros at the end generate the member functions; the
 * file upload passes through UploadWriter. A missing answer to a unary call is reported as
 * INTERNAL too, while the upload leaves it to the caller. Other failures come back with the status
 * gRPC gave.
 */
#include "store_client/checked_store_stub.h"

#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/sync_stream.h>

#include <string_view>

namespace corvane::storeclient {
namespace {

namespace storepb = corvane::store::v1;

// The text gRPC's blocking unary call gives a call whose status is OK but
// which brought no message.
constexpr std::string_view kNoMessage = "No message returned for unary request";

// "/a.Store/Get" gives "Get". Without a slash rfind returns npos, and npos + 1 wraps to 0, so the
// whole name is kept.
std::string methodName(const grpc::internal::RpcMethod& method) {
  std::string_view name = method.name();
  return std::string(name.substr(name.rfind('/') + 1));
}

grpc::Status undecodable(const grpc::internal::RpcMethod& method) {
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      "the Store's answer to " + methodName(method) + " does not decode as its message");
}

grpc::Status missing(const grpc::internal::RpcMethod& method) {
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      "the Store answered " + methodName(method) + " with status OK but no message");
}

// Decodes `answer` into `response`; false when it is not that message.
bool decode(grpc::ByteBuffer& answer, google::protobuf::Message* response) {
  // A failed parse can leave `response` partly filled, so callers must turn false into a status
  // that is not OK.
  grpc::ProtoBufferReader reader(&answer);
  return response->ParseFromZeroCopyStream(&reader);
}

// The request keeps its own type, but the answer is asked for as a ByteBuffer, which takes any
// bytes. This puts the decoding, and the wording of its failure, in this function's hands.
template <typename Request>
grpc::Status unary(grpc::ChannelInterface* channel, const grpc::internal::RpcMethod& method,
                   grpc::ClientContext* context, const Request& request, google::protobuf::Message* response) {
  grpc::ByteBuffer answer;
  const grpc::Status status =
      grpc::internal::BlockingUnaryCall<Request, grpc::ByteBuffer>(channel, method, context, request, &answer);
  if (!status.ok()) {
    // gRPC reports an OK status without a message as UNIMPLEMENTED with this text. Code, text and
    // empty buffer must all match, so that a Store which really lacks the method keeps its own
    // UNIMPLEMENTED status.
    if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED && status.error_message() == kNoMessage &&
        !answer.Valid()) {
      return missing(method);
    }
    return status;
  }
  if (!decode(answer, response)) return undecodable(method);
  return status;
}

// The callback form of unary(): `done` is called with the same status.
template <typename Request>
void unaryCallback(grpc::ChannelInterface* channel, const grpc::internal::RpcMethod& method,
                   grpc::ClientContext* context, const Request* request, google::protobuf::Message* response,
                   std::function<void(grpc::Status)> done) {
  // The call fills this buffer after the function has returned. gRPC gets only a raw pointer, so
  // the callback's copy of the shared pointer keeps the buffer alive until the answer is handled.
  // `method` and `response` are not kept alive this way and must outlast the call.
  auto answer = std::make_shared<grpc::ByteBuffer>();
  grpc::internal::CallbackUnaryCall<Request, grpc::ByteBuffer>(
      channel, method, context, request, answer.get(),
      [&method, response, answer, done = std::move(done)](grpc::Status status) {
        if (!status.ok()) {
          done(std::move(status));
        } else if (!answer->Valid()) {
          // The missing answer is recognised by the buffer itself, not by the status text as in
          // unary(). This test must come before decoding.
          done(missing(method));
        } else if (!decode(*answer, response)) {
          done(undecodable(method));
        } else {
          done(std::move(status));
        }
      });
}

// The upload's writer, reading the Store's answer as bytes and decoding it
// when the call finishes.
class UploadWriter final : public grpc::ClientWriterInterface<storepb::StreamUploadedFileRequest> {
 public:
  UploadWriter(grpc::ChannelInterface* channel, const grpc::internal::RpcMethod& method,
               grpc::ClientContext* context, storepb::StreamUploadedFileResponse* response)
      : method_(method),
        response_(response),
        writer_(grpc::internal::ClientWriterFactory<storepb::StreamUploadedFileRequest>::Create(
            channel, method, context, &answer_)) {}

  bool Write(const storepb::StreamUploadedFileRequest& message, grpc::WriteOptions options) override {
    return writer_->Write(message, options);
  }
  bool WritesDone() override { return writer_->WritesDone(); }

  // An OK status without an answer stays OK with the empty message: the
  // caller tells that apart by the answer's content.
  grpc::Status Finish() override {
    // The answer may be read only after this call, which is what receives it into answer_.
    const grpc::Status status = writer_->Finish();
    if (!status.ok() || !answer_.Valid()) return status;
    if (!decode(answer_, response_)) return undecodable(method_);
    return status;
  }

 private:
  // A reference to the stub's own method object, so the stub must outlive the writer.
  const grpc::internal::RpcMethod& method_;
  storepb::StreamUploadedFileResponse* response_;
  // Declared before writer_, which is given its address: members are destroyed in reverse order,
  // so the buffer outlives the writer that fills it.
  grpc::ByteBuffer answer_;
  std::unique_ptr<grpc::ClientWriter<storepb::StreamUploadedFileRequest>> writer_;
};

}  // namespace

// inner_ is made from channel_ because the parameter has been moved from by then. This relies on
// channel_ being declared before inner_ in the class.
CheckedStoreStub::CheckedStoreStub(std::shared_ptr<grpc::ChannelInterface> channel)
    : channel_(std::move(channel)), inner_(storepb::Store::NewStub(channel_)) {}

// For a method Foo this defines CheckedStoreStub::Foo, taking FooRequest and FooResponse and
// passing on methodFoo_. All three names must therefore follow that pattern.
#define CORVANE_STORE_UNARY(Method)                                                                            \
  grpc::Status CheckedStoreStub::Method(grpc::ClientContext* context, const storepb::Method##Request& request, \
                                        storepb::Method##Response* response) {                                \
    return unary(channel_.get(), method##Method##_, context, request, response);                              \
  }
CORVANE_STORE_UNARY_METHODS(CORVANE_STORE_UNARY)
#undef CORVANE_STORE_UNARY

#define CORVANE_STORE_ASYNC_UNARY(Method)                                                                       \
  void CheckedStoreStub::CheckedAsync::Method(grpc::ClientContext* context, const storepb::Method##Request* request, \
                                              storepb::Method##Response* response,                                  \
                                              std::function<void(grpc::Status)> done) {                             \
    unaryCallback(stub_.channel_.get(), stub_.method##Method##_, context, request, response, std::move(done));       \
  }
CORVANE_STORE_UNARY_METHODS(CORVANE_STORE_ASYNC_UNARY)
#undef CORVANE_STORE_ASYNC_UNARY

grpc::ClientWriterInterface<storepb::StreamUploadedFileRequest>* CheckedStoreStub::StreamUploadedFileRaw(
    grpc::ClientContext* context, storepb::StreamUploadedFileResponse* response) {
  // Returned as a bare pointer that nothing here deletes, so the caller has to take ownership.
  return new UploadWriter(channel_.get(), methodStreamUploadedFile_, context, response);
}

}  // namespace corvane::storeclient
