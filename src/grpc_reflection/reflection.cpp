#include "grpc_reflection/reflection.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>

#include <memory>
#include <string>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "grpc_reflection/answer.h"

namespace corvane::grpc_reflection {
namespace {

// The generated classes of one version of the protocol.
template <typename ServiceT, typename RequestT, typename ResponseT>
struct Version {
  using Service = ServiceT;
  using Request = RequestT;
  using Response = ResponseT;
};

using V1alpha = Version<grpc::reflection::v1alpha::ServerReflection::CallbackService,
                        grpc::reflection::v1alpha::ServerReflectionRequest,
                        grpc::reflection::v1alpha::ServerReflectionResponse>;
using V1 = Version<grpc::reflection::v1::ServerReflection::CallbackService,
                   grpc::reflection::v1::ServerReflectionRequest, grpc::reflection::v1::ServerReflectionResponse>;

// One stream: answers each request in turn, reading the next one only once
// the answer is written, so that a stream holds one request and one answer
// at most. It holds no thread while it waits for its client, to send a
// request or to take an answer; a client that leaves many streams open
// costs the server their memory alone. Deletes itself when the stream is
// done.
template <typename V>
class ReflectionStream final : public grpc::ServerBidiReactor<typename V::Request, typename V::Response> {
 public:
  explicit ReflectionStream(const std::vector<std::string>& serviceNames) : serviceNames_(serviceNames) {
    this->StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    // The client closed its side, or the stream is gone.
    if (!ok) return this->Finish(grpc::Status::OK);
    // On gRPC's own thread: the answer is read from the descriptor pool and
    // never waits on anything.
    response_ = answer<typename V::Request, typename V::Response>(
        request_, *google::protobuf::DescriptorPool::generated_pool(), serviceNames_);
    request_.Clear();
    this->StartWrite(&response_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) return this->Finish(grpc::Status::OK);
    response_.Clear();
    this->StartRead(&request_);
  }

  void OnDone() override { delete this; }

 private:
  const std::vector<std::string>& serviceNames_;
  typename V::Request request_;
  typename V::Response response_;
};

template <typename V>
class ReflectionService final : public V::Service {
 public:
  using Request = typename V::Request;
  using Response = typename V::Response;

  // The names of the services registered with the server, kept by the server;
  // set before the server starts.
  void setServiceNames(const std::vector<std::string>* names) { serviceNames_ = names; }

  // A new stream, which gRPC ends with Finish() and hands back with OnDone().
  grpc::ServerBidiReactor<Request, Response>* ServerReflectionInfo(grpc::CallbackServerContext* /*context*/) override {
    static const std::vector<std::string> kNoServices;
    return new ReflectionStream<V>(serviceNames_ != nullptr ? *serviceNames_ : kNoServices);
  }

 private:
  const std::vector<std::string>* serviceNames_ = nullptr;
};

// Registers both services with the server being built, which then owns them.
class ReflectionPlugin final : public grpc::ServerBuilderPlugin {
 public:
  std::string name() override { return "corvane_reflection"; }

  void InitServer(grpc::ServerInitializer* initializer) override {
    // The server's list, which is complete before it starts serving.
    const std::vector<std::string>* names = initializer->GetServiceList();
    v1alpha_->setServiceNames(names);
    v1_->setServiceNames(names);
    initializer->RegisterService(v1alpha_);
    initializer->RegisterService(v1_);
  }
  void Finish(grpc::ServerInitializer* /*initializer*/) override {}
  void ChangeArguments(const std::string& /*name*/, void* /*value*/) override {}
  bool has_sync_methods() const override { return false; }

 private:
  std::shared_ptr<ReflectionService<V1alpha>> v1alpha_ = std::make_shared<ReflectionService<V1alpha>>();
  std::shared_ptr<ReflectionService<V1>> v1_ = std::make_shared<ReflectionService<V1>>();
};

class ReflectionOption final : public grpc::ServerBuilderOption {
 public:
  void UpdateArguments(grpc::ChannelArguments* /*arguments*/) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    plugins->push_back(std::make_unique<ReflectionPlugin>());
  }
};

}  // namespace

void addReflection(grpc::ServerBuilder& builder) { builder.SetOption(std::make_unique<ReflectionOption>()); }

}  // namespace corvane::grpc_reflection
