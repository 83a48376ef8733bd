#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "peer_call/call_context.h"
#include "peer_call/task.h"
#include "corvane/store/v1/file_info.pb.h"
#include "corvane/store/v1/store_service.grpc.pb.h"
#include "errors/error.h"
#include "logging/logger.h"
#include "store_client/kept_file_stats.h"

namespace corvane::storeclient {

// Uploads are sent in pieces of this many bytes (a decimal million).
inline constexpr std::size_t kUploadChunkSize = 1000000;

// A file to keep in the Store: its name, its contents, and the MD5 digest of
// the contents (computed once for contents that never change).
struct GeneratedFile {
  std::string_view filename;
  std::string_view contents;
  std::string md5;  // 16 bytes

  static GeneratedFile of(std::string_view filename, std::string_view contents);
};

// The Store's record of a file with this name, MD5 digest and length (the
// first it finds), or none when it keeps no such file. Logs a failed look-up
// through `log`.
Task<Result<std::optional<corvane::store::v1::FileInfo>>> FindKeptFile(const CallContext& context,
                                                                corvane::store::v1::Store::StubInterface& store,
                                                                const GeneratedFile& file,
                                                                const logging::FieldLogger& log);

// Makes sure the Store keeps a file with this name and contents and gives its
// record: the first file the Store finds by name, MD5 digest and length, or
// else a new one uploaded in pieces of kUploadChunkSize (streamed from a
// thread of peer_call/blocking_work.h, on which the task then goes on). Logs through `log`
// (the "util" component logger); counts the file as found or uploaded in
// `stats` when given.
Task<Result<corvane::store::v1::FileInfo>> GenerateFileFromContents(const CallContext& context,
                                                              corvane::store::v1::Store::StubInterface& store,
                                                              const GeneratedFile& file,
                                                              const logging::FieldLogger& log,
                                                              KeptFileStats* stats = nullptr);

}  // namespace corvane::storeclient
