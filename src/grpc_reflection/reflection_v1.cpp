/*
 * Answers schema queries from the descriptors compiled into the process, and attaches the service
 * that does so to a gRPC server under construction. An option set on the builder contributes a
 * plugin; the plugin registers the service in InitServer and hands it the server's list of service
 * names in Finish, so a listing has content only after Finish. Each stream then runs a loop that
 * reads a request, fills a response and writes it before the next read. The set of files already
 * sent belongs to the stream and shapes its later answers, while the service itself holds just the
 * pointer to the names.
 */
#include "grpc_reflection/reflection_v1.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"

namespace corvane::grpc_reflection {
namespace {

namespace v1 = grpc::reflection::v1;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// One instance serves every stream, so what belongs to a stream stays in the handler's locals and
// is passed down by reference.
class ReflectionV1Service final : public v1::ServerReflection::Service {
 public:
  // The names of the services registered with the server, kept by the server.
  void setServiceNames(const std::vector<std::string>* names) { serviceNames_ = names; }

  grpc::Status ServerReflectionInfo(grpc::ServerContext* context,
                                    grpc::ServerReaderWriter<v1::ServerReflectionResponse, v1::ServerReflectionRequest>*
                                        stream) override {
    // The files already sent on this stream: each is sent once, before the
    // files that import it are.
    std::set<std::string> sent;
    v1::ServerReflectionRequest request;
    // Read returns false once the client has closed its side and no request is left, which is the
    // normal way out.
    while (!context->IsCancelled() && stream->Read(&request)) {
      v1::ServerReflectionResponse response;
      response.set_valid_host(request.host());
      *response.mutable_original_request() = request;
      answer(request, sent, response);
      if (!stream->Write(response)) break;
    }
    // A request that cannot be met is answered inside the stream through fail, so it neither ends
    // the stream nor changes this status.
    return grpc::Status::OK;
  }

 private:
  void answer(const v1::ServerReflectionRequest& request, std::set<std::string>& sent,
              v1::ServerReflectionResponse& response) const {
    const DescriptorPool& pool = *DescriptorPool::generated_pool();
    switch (request.message_request_case()) {
      case v1::ServerReflectionRequest::kFileByFilename:
        return answerFile(pool.FindFileByName(request.file_by_filename()), "File not found.", sent, response);
      case v1::ServerReflectionRequest::kFileContainingSymbol:
        return answerFile(pool.FindFileContainingSymbol(request.file_containing_symbol()), "Symbol not found.", sent,
                          response);
      case v1::ServerReflectionRequest::kFileContainingExtension: {
        const auto& wanted = request.file_containing_extension();
        const auto* type = pool.FindMessageTypeByName(wanted.containing_type());
        // The type has to be resolved first, because the pool looks an extension up by the pair of
        // extended type and number.
        if (type == nullptr) return fail(grpc::StatusCode::NOT_FOUND, "Type not found.", response);
        const auto* extension = pool.FindExtensionByNumber(type, wanted.extension_number());
        if (extension == nullptr) return fail(grpc::StatusCode::NOT_FOUND, "Extension not found.", response);
        return answerFile(extension->file(), "", sent, response);
      }
      case v1::ServerReflectionRequest::kAllExtensionNumbersOfType: {
        const auto* type = pool.FindMessageTypeByName(request.all_extension_numbers_of_type());
        if (type == nullptr) return fail(grpc::StatusCode::NOT_FOUND, "Type not found.", response);
        std::vector<const google::protobuf::FieldDescriptor*> extensions;
        pool.FindAllExtensions(type, &extensions);
        auto* numbers = response.mutable_all_extension_numbers_response();
        // Set whether or not extensions exist, so a known type without any gets an answer with its
        // name and no numbers, not an error.
        numbers->set_base_type_name(type->full_name());
        for (const auto* extension : extensions) numbers->add_extension_number(extension->number());
        return;
      }
      case v1::ServerReflectionRequest::kListServices: {
        auto* list = response.mutable_list_services_response();
        // Null until the plugin's Finish has run; a listing asked for before that is empty.
        if (serviceNames_ != nullptr) {
          for (const std::string& name : *serviceNames_) list->add_service()->set_name(name);
        }
        return;
      }
      case v1::ServerReflectionRequest::MESSAGE_REQUEST_NOT_SET:
        break;
    }
    // As the v1alpha service answers it: the code alone.
    fail(grpc::StatusCode::UNIMPLEMENTED, "", response);
  }

  // The file and the files it imports, those not yet sent on this stream,
  // imports first.
  static void answerFile(const FileDescriptor* file, const char* notFound, std::set<std::string>& sent,
                         v1::ServerReflectionResponse& response) {
    if (file == nullptr) return fail(grpc::StatusCode::NOT_FOUND, notFound, response);
    // Creating this part first makes the response a file answer even if nothing is added: asking
    // twice for one file on a stream gives an empty list the second time, not NOT_FOUND.
    auto* files = response.mutable_file_descriptor_response();
    addWithImports(file, sent, *files);
  }

  // Walks the imports depth first and adds a file after them. If a imports b and c, which both
  // import d, the order is d, b, c, a: on the way through c, d is already in the set.
  static void addWithImports(const FileDescriptor* file, std::set<std::string>& sent,
                             v1::FileDescriptorResponse& files) {
    if (!sent.insert(file->name()).second) return;
    for (int i = 0; i < file->dependency_count(); ++i) addWithImports(file->dependency(i), sent, files);
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    files.add_file_descriptor_proto(proto.SerializeAsString());
  }

  // Selects the error member of the response's oneof; the code travels as a plain number, for
  // example 5 for NOT_FOUND.
  static void fail(grpc::StatusCode code, const std::string& message, v1::ServerReflectionResponse& response) {
    auto* error = response.mutable_error_response();
    error->set_error_code(static_cast<int32_t>(code));
    error->set_error_message(message);
  }

  const std::vector<std::string>* serviceNames_ = nullptr;
};

// Registers the service with the server being built, which then owns it.
class ReflectionV1Plugin final : public grpc::ServerBuilderPlugin {
 public:
  std::string name() override { return "corvane_reflection_v1"; }
  void InitServer(grpc::ServerInitializer* initializer) override { initializer->RegisterService(service_); }
  void Finish(grpc::ServerInitializer* initializer) override {
    service_->setServiceNames(initializer->GetServiceList());
  }
  void ChangeArguments(const std::string&, void*) override {}
  // The service's handler is synchronous, and the builder has to know this to provide threads for
  // it.
  bool has_sync_methods() const override { return true; }

 private:
  std::shared_ptr<ReflectionV1Service> service_ = std::make_shared<ReflectionV1Service>();
};

// An option acts on the one builder it is set on, so other servers in the process are not given
// the plugin.
class ReflectionV1Option final : public grpc::ServerBuilderOption {
 public:
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    plugins->push_back(std::make_unique<ReflectionV1Plugin>());
  }
};

}  // namespace

void addReflectionV1(grpc::ServerBuilder& builder) { builder.SetOption(std::make_unique<ReflectionV1Option>()); }

}  // namespace corvane::grpc_reflection
