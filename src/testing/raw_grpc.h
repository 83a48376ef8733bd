#pragma once

// gRPC calls with messages as raw bytes, for tests that reach services whose
// generated classes they do not have (server reflection) or that send
// messages no generated class would build (oversized ones).

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

inline constexpr std::string_view kReflectionV1alphaPath =
    "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";
inline constexpr std::string_view kReflectionV1Path = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";

std::string toString(const grpc::ByteBuffer& buffer);
grpc::ByteBuffer toBuffer(const std::string& bytes);

// One unary call to `method` ("/package.Service/Method") with the request as
// raw bytes, bounded by two minutes.
grpc::Status rawUnary(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                      const std::string& request, std::string* response = nullptr);

// A bidirectional call with raw messages, one operation at a time.
class RawStream {
 public:
  RawStream(const std::shared_ptr<grpc::Channel>& channel, const std::string& method);
  ~RawStream();
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;

  bool started() const { return started_; }
  bool write(const std::string& bytes);
  std::optional<std::string> read();
  grpc::Status finish();

 private:
  bool next();

  grpc::GenericStub stub_;
  grpc::ClientContext context_;
  grpc::CompletionQueue queue_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  bool started_ = false;
};

// A v1alpha reflection message ("ServerReflectionRequest", ...) by its name;
// none for a name that the schema does not have.
std::unique_ptr<google::protobuf::Message> reflectionMessage(const std::string& name);

// A reflection request serialized from its text form.
std::string reflectionRequest(const std::string& text);

// What a reflection stream answers to a service listing and to a query for
// the file that declares `symbol`.
struct ReflectionAnswers {
  std::vector<std::string> services;
  std::string fileName;                   // of the first file descriptor answered
  std::string package;
  std::vector<std::string> methodsOfFirstService;
};

// Lists the services and asks for the file declaring `symbol`, both on one
// reflection stream; none when the stream fails.
std::optional<ReflectionAnswers> askReflection(const std::shared_ptr<grpc::Channel>& channel,
                                               const std::string& symbol);

// A message of exactly `size` bytes that every proto3 message parses: one
// unknown length-delimited field.
std::string messageOfSize(std::size_t size);

}  // namespace corvane::testing
