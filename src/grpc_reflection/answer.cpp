/*
 * Collects from protobuf descriptors the lists that the reflection answer template copies into its
 * responses. Each function builds its result in local containers and keeps nothing between calls,
 * so no answer depends on an earlier one.
 */
#include "grpc_reflection/answer.h"

#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <unordered_set>

namespace corvane::grpc_reflection {
namespace {

using google::protobuf::FileDescriptor;

void appendWithImports(const FileDescriptor& file, std::unordered_set<const FileDescriptor*>& seen,
                       std::vector<std::string>& out) {
  // Marking the file before its imports are visited keeps a shared import from appearing twice: if
  // A imports B and C, and both import D, the output is A, B, D, C.
  if (!seen.insert(&file).second) return;
  google::protobuf::FileDescriptorProto proto;
  file.CopyTo(&proto);
  out.push_back(proto.SerializeAsString());
  for (int i = 0; i < file.dependency_count(); ++i) appendWithImports(*file.dependency(i), seen, out);
}

}  // namespace

std::vector<std::string> serializedWithImports(const FileDescriptor& file) {
  std::unordered_set<const FileDescriptor*> seen;
  std::vector<std::string> out;
  appendWithImports(file, seen, out);
  return out;
}

std::vector<int> extensionNumbers(const google::protobuf::DescriptorPool& pool,
                                  const google::protobuf::Descriptor& type) {
  std::vector<const google::protobuf::FieldDescriptor*> extensions;
  pool.FindAllExtensions(&type, &extensions);
  std::vector<int> numbers;
  numbers.reserve(extensions.size());
  for (const auto* extension : extensions) numbers.push_back(extension->number());
  std::sort(numbers.begin(), numbers.end());
  // std::unique drops only adjacent repeats, so the sort must come first: 7, 3, 7 becomes 3, 7, 7
  // and then 3, 7.
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

std::vector<std::string> withoutRepeats(const std::vector<std::string>& names) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (seen.insert(name).second) out.push_back(name);
  }
  return out;
}

}  // namespace corvane::grpc_reflection
