/*
 * Hashes a configuration by copying it, clearing the copy's id, serializing the copy and taking
 * the MD5 digest of the bytes.
 */
#include "config_hash/config_hash.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "util/md5.h"

namespace corvane::confighash {

std::string deviceConfigHash(const corvane::store::v1::DeviceConfig& config) {
  corvane::store::v1::DeviceConfig canonical = config;
  canonical.clear_id();
  std::string bytes;
  {
    // The streams must be destroyed before bytes is read: CodedOutputStream writes through a
    // buffer and settles the string's final length only then.
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Without this, map entries may be written in a different order each time, giving equal
    // configurations different hashes.
    coded.SetSerializationDeterministic(true);
    canonical.SerializeToCodedStream(&coded);
  }
  return util::md5Digest(bytes);
}

}  // namespace corvane::confighash
