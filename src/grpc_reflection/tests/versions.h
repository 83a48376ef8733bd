#pragma once

// The two versions of the reflection protocol as test parameters, and a
// one-line summary of an answer for tables of expected answers.

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>

#include <string>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace corvane::grpc_reflection {

struct V1alpha {
  using Service = grpc::reflection::v1alpha::ServerReflection;
  using Request = grpc::reflection::v1alpha::ServerReflectionRequest;
  using Response = grpc::reflection::v1alpha::ServerReflectionResponse;
  static constexpr const char* kName = "v1alpha";
};

struct V1 {
  using Service = grpc::reflection::v1::ServerReflection;
  using Request = grpc::reflection::v1::ServerReflectionRequest;
  using Response = grpc::reflection::v1::ServerReflectionResponse;
  static constexpr const char* kName = "v1";
};

using Versions = ::testing::Types<V1alpha, V1>;

// Names typed tests after the version.
struct VersionNames {
  template <typename V>
  static std::string GetName(int) {
    return V::kName;
  }
};

// `text` with each "{v}" replaced by the version's name.
template <typename V>
std::string forVersion(std::string text) {
  for (auto at = text.find("{v}"); at != std::string::npos; at = text.find("{v}", at)) text.replace(at, 3, V::kName);
  return text;
}

// A request of version V from its text form, with "{v}" for V's name.
template <typename V>
typename V::Request request(const std::string& text) {
  typename V::Request out;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(forVersion<V>(text), &out)) << text;
  return out;
}

// One line for an answer, without its echo of the request: the names of the
// files it holds, in order ("(differs)" after one whose bytes are not those
// of that file in `pool`), the error, the services or the extension numbers.
template <typename Response>
std::string summary(const Response& response,
                    const google::protobuf::DescriptorPool& pool =
                        *google::protobuf::DescriptorPool::generated_pool()) {
  std::string out;
  auto add = [&out](const std::string& item) { out += (out.back() == ':' ? " " : ", ") + item; };
  switch (response.message_response_case()) {
    case Response::kFileDescriptorResponse:
      out = "files:";
      for (const std::string& bytes : response.file_descriptor_response().file_descriptor_proto()) {
        google::protobuf::FileDescriptorProto proto;
        if (!proto.ParseFromString(bytes)) {
          add("(unparsable)");
          continue;
        }
        google::protobuf::FileDescriptorProto expected;
        const google::protobuf::FileDescriptor* file = pool.FindFileByName(proto.name());
        if (file != nullptr) file->CopyTo(&expected);
        add(proto.name() + (file != nullptr && expected.SerializeAsString() == bytes ? "" : " (differs)"));
      }
      return out;
    case Response::kAllExtensionNumbersResponse:
      out = "extensions of " + response.all_extension_numbers_response().base_type_name() + ":";
      for (const int number : response.all_extension_numbers_response().extension_number()) {
        add(std::to_string(number));
      }
      return out;
    case Response::kListServicesResponse:
      out = "services:";
      for (const auto& service : response.list_services_response().service()) add(service.name());
      return out;
    case Response::kErrorResponse:
      return "error " + std::to_string(response.error_response().error_code()) + ": " +
             response.error_response().error_message();
    case Response::MESSAGE_RESPONSE_NOT_SET:
      break;
  }
  return "nothing";
}

}  // namespace corvane::grpc_reflection
