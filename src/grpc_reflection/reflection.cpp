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

using V1alpha = Version<grpc::reflection::v1alpha::ServerReflection::Service,
                        grpc::reflection::v1alpha::ServerReflectionRequest,
                        grpc::reflection::v1alpha::ServerReflectionResponse>;
using V1 = Version<grpc::reflection::v1::ServerReflection::Service, grpc::reflection::v1::ServerReflectionRequest,
                   grpc::reflection::v1::ServerReflectionResponse>;

template <typename V>
class ReflectionService final : public V::Service {
 public:
  using Request = typename V::Request;
  using Response = typename V::Response;

  // The names of the services registered with the server, kept by the server;
  // set before the server starts.
  void setServiceNames(const std::vector<std::string>* names) { serviceNames_ = names; }

  // Answers each request in turn, reading the next one only once the answer
  // is written: a stream holds one request and one answer at most.
  grpc::Status ServerReflectionInfo(grpc::ServerContext* /*context*/,
                                    grpc::ServerReaderWriter<Response, Request>* stream) override {
    static const std::vector<std::string> kNoServices;
    Request request;
    while (stream->Read(&request)) {
      const Response response = answer<Request, Response>(request, *google::protobuf::DescriptorPool::generated_pool(),
                                                          serviceNames_ != nullptr ? *serviceNames_ : kNoServices);
      if (!stream->Write(response)) break;
    }
    return grpc::Status::OK;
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
  bool has_sync_methods() const override { return true; }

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
