/*
 * Makes gRPC calls with serialized bytes instead of generated stubs, and asks a server's
 * reflection service through them. RawStream turns the asynchronous generic API into blocking
 * steps: each operation is started and then awaited with next() before another begins.
 * askReflection sends its two questions over one such stream and reads the answers by field name
 * through protobuf's own reflection.
 */
#include "testing/raw_grpc.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <grpcpp/client_context.h>

#include <chrono>
#include <future>

#include "grpc/reflection/v1alpha/reflection.pb.h"

namespace corvane::testing {

// A buffer may consist of several slices, which are joined here; one that cannot be dumped gives
// an empty string.
std::string toString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return {};
  std::string out;
  for (const grpc::Slice& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

grpc::ByteBuffer toBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

grpc::Status rawUnary(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                      const std::string& request, std::string* response) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  grpc::ByteBuffer in = toBuffer(request);
  grpc::ByteBuffer out;
  std::promise<grpc::Status> done;
  // The callback runs on a gRPC thread and uses locals of this function by reference. Waiting on
  // the future keeps them alive until the call is over, and the deadline bounds that wait.
  stub.UnaryCall(&context, method, grpc::StubOptions(), &in, &out, [&](grpc::Status s) { done.set_value(s); });
  grpc::Status status = done.get_future().get();
  // Filled whatever the status is, so callers must look at the status first.
  if (response) *response = toString(out);
  return status;
}

// The object's address is the tag of all operations. With one operation pending at a time, the tag
// that comes back need not be compared.
RawStream::RawStream(const std::shared_ptr<grpc::Channel>& channel, const std::string& method) : stub_(channel) {
  context_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  call_ = stub_.PrepareCall(&context_, method, &queue_);
  call_->StartCall(this);
  started_ = next();
}

// A completion queue must be shut down and drained before it is destroyed; Next returns false once
// it is empty.
RawStream::~RawStream() {
  queue_.Shutdown();
  void* tag;
  bool ok;
  while (queue_.Next(&tag, &ok)) {
  }
}

bool RawStream::write(const std::string& bytes) {
  grpc::ByteBuffer buffer = toBuffer(bytes);
  call_->Write(buffer, this);
  // Waiting here also keeps the local buffer alive until the write has completed.
  return next();
}

std::optional<std::string> RawStream::read() {
  grpc::ByteBuffer buffer;
  call_->Read(&buffer, this);
  // No message means that the stream has ended or failed; finish() tells which.
  if (!next()) return std::nullopt;
  return toString(buffer);
}

grpc::Status RawStream::finish() {
  call_->WritesDone(this);
  // The result is ignored because the status from Finish covers a stream that has already broken.
  next();
  grpc::Status status;
  call_->Finish(&status, this);
  next();
  return status;
}

// Blocks for the pending operation. False means that it did not succeed or that the queue is shut
// down.
bool RawStream::next() {
  void* tag = nullptr;
  bool ok = false;
  return queue_.Next(&tag, &ok) && ok;
}

// `name` is the message's short name, without its package, as it is looked up within one file. The
// caller owns the new message; an unknown name gives null.
std::unique_ptr<google::protobuf::Message> reflectionMessage(const std::string& name) {
  // Naming a class of the schema links the schema in.
  const google::protobuf::Descriptor* descriptor =
      grpc::reflection::v1alpha::ServerReflectionRequest::descriptor()->file()->FindMessageTypeByName(name);
  if (!descriptor) return nullptr;
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

std::string reflectionRequest(const std::string& text) {
  auto request = reflectionMessage("ServerReflectionRequest");
  // A text that does not parse gives an empty string.
  if (!request || !google::protobuf::TextFormat::ParseFromString(text, request.get())) return {};
  return request->SerializeAsString();
}

namespace {

// The response's member `field` (one of its oneof), as a message.
const google::protobuf::Message& member(const google::protobuf::Message& response, const std::string& field) {
  // The field must exist in the message type. If it exists but is not set, GetMessage returns the
  // type's default instance, so callers see an empty message.
  const google::protobuf::FieldDescriptor* f = response.GetDescriptor()->FindFieldByName(field);
  return response.GetReflection()->GetMessage(response, f);
}

std::string stringField(const google::protobuf::Message& message, const std::string& field) {
  return message.GetReflection()->GetString(message, message.GetDescriptor()->FindFieldByName(field));
}

}  // namespace

std::optional<ReflectionAnswers> askReflection(const std::shared_ptr<grpc::Channel>& channel,
                                               const std::string& symbol) {
  auto response = reflectionMessage("ServerReflectionResponse");
  if (!response) return std::nullopt;
  RawStream stream(channel, std::string(kReflectionV1alphaPath));
  if (!stream.started()) return std::nullopt;
  ReflectionAnswers answers;

  if (!stream.write(reflectionRequest(R"(host: "" list_services: "")"))) return std::nullopt;
  std::optional<std::string> listing = stream.read();
  // ParseFromString clears the message before filling it, so `response` can serve both answers.
  // References into the first answer, such as `services`, must not be used after the second parse.
  if (!listing || !response->ParseFromString(*listing)) return std::nullopt;
  const google::protobuf::Message& services = member(*response, "list_services_response");
  const google::protobuf::FieldDescriptor* serviceField = services.GetDescriptor()->FindFieldByName("service");
  for (int i = 0; i < services.GetReflection()->FieldSize(services, serviceField); ++i) {
    answers.services.push_back(
        stringField(services.GetReflection()->GetRepeatedMessage(services, serviceField, i), "name"));
  }

  if (!stream.write(reflectionRequest("file_containing_symbol: \"" + symbol + "\""))) return std::nullopt;
  std::optional<std::string> file = stream.read();
  if (!file || !response->ParseFromString(*file)) return std::nullopt;
  const google::protobuf::Message& files = member(*response, "file_descriptor_response");
  const google::protobuf::FieldDescriptor* protoField = files.GetDescriptor()->FindFieldByName("file_descriptor_proto");
  // An error answer leaves this member unset, and its list then counts 0 entries.
  if (files.GetReflection()->FieldSize(files, protoField) < 1) return std::nullopt;
  google::protobuf::FileDescriptorProto descriptor;
  // Each entry is itself a serialized FileDescriptorProto; only the first one is read.
  if (!descriptor.ParseFromString(files.GetReflection()->GetRepeatedString(files, protoField, 0))) return std::nullopt;
  answers.fileName = descriptor.name();
  answers.package = descriptor.package();
  if (descriptor.service_size() > 0) {
    for (const auto& method : descriptor.service(0).method()) answers.methodsOfFirstService.push_back(method.name());
  }
  // Answers count only when the server also ends the stream with OK.
  if (!stream.finish().ok()) return std::nullopt;
  return answers;
}

// Builds a message with one field of 'm' bytes, the tag and length prefix being counted in `size`.
// For 200, one length byte would leave 198, which is over 127, so two are taken and 197 bytes
// remain: 1 + 2 + 197 = 200. `size` must be at least 2, or the subtraction wraps around.
std::string messageOfSize(std::size_t size) {
  std::size_t varint = 1;
  while (size - 1 - varint >= (std::size_t{1} << (7 * varint))) ++varint;
  const std::size_t length = size - 1 - varint;
  std::string out;
  out.push_back('\x0a');  // field 1, length-delimited
  // Writes the length as a varint, low seven bits first, with the high bit set while more follow:
  // 197 becomes c5 01.
  for (std::size_t v = length;; v >>= 7) {
    out.push_back(static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
    if (v < 0x80) break;
  }
  out.append(length, 'm');
  return out;
}

}  // namespace corvane::testing
