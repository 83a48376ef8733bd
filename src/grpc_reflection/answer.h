#pragma once

// The answer to one server reflection request. The protocol's two versions,
// grpc.reflection.v1alpha and grpc.reflection.v1, have the same messages
// under two package names, so this is a template over the generated request
// and response classes of either.

#include <google/protobuf/descriptor.h>
#include <grpcpp/support/status.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvane::grpc_reflection {

// `file` and every file it imports, directly or not, each once, as serialized
// FileDescriptorProtos: `file` first, then its imports depth first in the
// order they are declared.
std::vector<std::string> serializedWithImports(const google::protobuf::FileDescriptor& file);

// The numbers of the extensions of `type` that `pool` knows, ascending.
std::vector<int> extensionNumbers(const google::protobuf::DescriptorPool& pool,
                                  const google::protobuf::Descriptor& type);

// `names` without repeats, in the order of their first appearance.
std::vector<std::string> withoutRepeats(const std::vector<std::string>& names);

namespace detail {

template <typename Response>
void fail(Response& response, grpc::StatusCode code, std::string message) {
  auto* error = response.mutable_error_response();
  error->set_error_code(static_cast<std::int32_t>(code));
  error->set_error_message(std::move(message));
}

template <typename Response>
void answerFile(Response& response, const google::protobuf::FileDescriptor* file, std::string notFound) {
  if (file == nullptr) return fail(response, grpc::StatusCode::NOT_FOUND, std::move(notFound));
  auto* files = response.mutable_file_descriptor_response();
  for (std::string& bytes : serializedWithImports(*file)) files->add_file_descriptor_proto(std::move(bytes));
}

}  // namespace detail

// The answer to `request` from the schemas in `pool`, on a server whose
// registered services are `services`. Every answer echoes the request and
// its host; a request for a file, a symbol or an extension is answered with
// that file and its imports whatever the same stream asked before.
template <typename Request, typename Response>
Response answer(const Request& request, const google::protobuf::DescriptorPool& pool,
                const std::vector<std::string>& services) {
  Response response;
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;
  switch (request.message_request_case()) {
    case Request::kFileByFilename: {
      const std::string& name = request.file_by_filename();
      detail::answerFile(response, pool.FindFileByName(name), "file not found: " + name);
      return response;
    }
    case Request::kFileContainingSymbol: {
      const std::string& symbol = request.file_containing_symbol();
      detail::answerFile(response, pool.FindFileContainingSymbol(symbol), "symbol not found: " + symbol);
      return response;
    }
    case Request::kFileContainingExtension: {
      const std::string& typeName = request.file_containing_extension().containing_type();
      const std::int32_t number = request.file_containing_extension().extension_number();
      const google::protobuf::Descriptor* type = pool.FindMessageTypeByName(typeName);
      if (type == nullptr) {
        detail::fail(response, grpc::StatusCode::NOT_FOUND, "message type not found: " + typeName);
        return response;
      }
      const google::protobuf::FieldDescriptor* extension = pool.FindExtensionByNumber(type, number);
      detail::answerFile(response, extension == nullptr ? nullptr : extension->file(),
                         "extension not found: " + typeName + " has no extension " + std::to_string(number));
      return response;
    }
    case Request::kAllExtensionNumbersOfType: {
      const std::string& typeName = request.all_extension_numbers_of_type();
      const google::protobuf::Descriptor* type = pool.FindMessageTypeByName(typeName);
      if (type == nullptr) {
        detail::fail(response, grpc::StatusCode::NOT_FOUND, "message type not found: " + typeName);
        return response;
      }
      auto* numbers = response.mutable_all_extension_numbers_response();
      numbers->set_base_type_name(type->full_name());
      for (const int number : extensionNumbers(pool, *type)) numbers->add_extension_number(number);
      return response;
    }
    case Request::kListServices: {
      auto* listing = response.mutable_list_services_response();
      for (const std::string& name : withoutRepeats(services)) listing->add_service()->set_name(name);
      return response;
    }
    case Request::MESSAGE_REQUEST_NOT_SET:
      break;
  }
  // No request, or one of a kind that this version of the schema does not know.
  detail::fail(response, grpc::StatusCode::UNIMPLEMENTED, "empty request, or of a kind this server does not know");
  return response;
}

}  // namespace corvane::grpc_reflection
