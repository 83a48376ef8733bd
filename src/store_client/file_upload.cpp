/*
 * Looks a file up in the Store by name, digest and length, and streams it there when the look-up
 * finds none. The look-up is an awaited callback call that holds no thread, while the upload uses
 * blocking stream calls, so the task changes threads between the two. A stream carries one message
 * with the file's name and size, then the contents in pieces, then the end of writing; the record
 * comes back with the final status. Failures are logged where they happen and returned as an
 * Error.
 */
#include "store_client/file_upload.h"

#include "corvane/store/v1/file_info_ops.pb.h"
#include "corvane/store/v1/file_ops.pb.h"
#include "peer_call/blocking_work.h"
#include "peer_call/peer_call.h"
#include "util/chunk.h"
#include "util/md5.h"

namespace corvane::storeclient {
namespace {

using corvane::store::v1::FileInfo;
using corvane::store::v1::StreamUploadedFileRequest;
using corvane::store::v1::StreamUploadedFileResponse;

// The status the Store closed a broken upload with, or a local failure when it
// claims success.
Error uploadFailure(grpc::ClientWriterInterface<StreamUploadedFileRequest>& writer, std::string_view what) {
  // A Write or WritesDone that returns false tells only that the stream is broken; Finish gives
  // the reason. It may be called once per stream, so callers return straight after this.
  const grpc::Status status = writer.Finish();
  if (!status.ok()) return Error::fromPeer(status);
  return Error::local("upload stream closed while " + std::string(what));
}

Result<FileInfo> upload(const CallContext& context, corvane::store::v1::Store::StubInterface& store,
                        const GeneratedFile& file, const logging::FieldLogger& log) {
  // The context and `response` are declared before the writer so that they are destroyed after it,
  // as the writer uses both.
  const auto clientContext = context.clientContext();
  StreamUploadedFileResponse response;
  const auto writer = store.StreamUploadedFile(clientContext.get(), &response);
  if (writer == nullptr) {
    const Error error = Error::local("could not open the upload stream");
    log.withError(error).error("Failed starting to stream generated file to storage service");
    return error;
  }

  StreamUploadedFileRequest header;
  header.mutable_file_info()->set_filename(std::string(file.filename));
  header.mutable_file_info()->set_size(static_cast<std::uint32_t>(file.contents.size()));
  // True means only that the message was taken for sending. Whether the Store accepted it shows at
  // Finish.
  if (!writer->Write(header)) {
    const Error error = uploadFailure(*writer, "sending the file record");
    log.withError(error).error("Failed sending FileInfo to storage service");
    return error;
  }

  // Contents of 2500000 bytes go out as two pieces of 1000000 and one of 500000, each well under
  // gRPC's default limit of 4 MB for a received message.
  const auto chunks = util::chunkBy(file.contents, kUploadChunkSize);
  log.debugf("Sending in %d chunks", chunks.size());
  // Reused for each piece, as set_chunk replaces the bytes before. It is separate from `header` so
  // that the file record is not sent again.
  StreamUploadedFileRequest piece;
  for (const std::string_view chunk : chunks) {
    piece.set_chunk(chunk.data(), chunk.size());
    if (!writer->Write(piece)) {
      const Error error = uploadFailure(*writer, "sending file contents");
      log.withError(error).error("Failed sending file contents to storage service");
      return error;
    }
  }

  // Tells the Store that the contents are complete; it has to come before Finish, which waits for
  // the answer.
  if (!writer->WritesDone()) {
    const Error error = uploadFailure(*writer, "finishing the upload");
    log.withError(error).error("Failed finalizing file contents to storage service");
    return error;
  }
  const grpc::Status status = writer->Finish();
  if (!status.ok()) {
    const Error error = Error::fromPeer(status);
    log.withError(error).warn("Failed receiving final file info response");
    return error;
  }
  // A message without this field still decodes, so an OK status alone does not prove that a record
  // came back.
  if (!response.has_file_info()) {
    const Error error = Error::local("the Store closed the upload of " + std::string(file.filename) +
                                     " without a file record");
    log.withError(error).warn("Failed receiving final file info response");
    return error;
  }
  return std::move(*response.mutable_file_info());
}

}  // namespace

// Only the digest is owned. The name and contents stay views, so the caller's strings must outlive
// the result.
GeneratedFile GeneratedFile::of(std::string_view filename, std::string_view contents) {
  return GeneratedFile{filename, contents, util::md5Digest(contents)};
}

Task<Result<std::optional<FileInfo>>> FindKeptFile(const CallContext& context,
                                                   corvane::store::v1::Store::StubInterface& store,
                                                   const GeneratedFile& file, const logging::FieldLogger& log) {
  corvane::store::v1::FindFileInfosRequest request;
  auto* filter = request.mutable_filter();
  filter->set_filename(std::string(file.filename));
  // The raw 16 bytes, not hexadecimal text.
  filter->set_hash(file.md5);
  filter->set_length(static_cast<std::uint32_t>(file.contents.size()));
  auto answer = co_await callPeer(context, *store.async(),
                                  &corvane::store::v1::Store::StubInterface::async_interface::FindFileInfos,
                                  std::move(request));
  if (answer.ok() && answer->file_infos_size() > 0) {
    co_return std::optional<FileInfo>(std::move(*answer->mutable_file_infos(0)));
  }
  // "No such file" arrives either as NOT_FOUND or as an OK answer with an empty list, and both end
  // in the empty optional below. Other errors are returned, so that a failed look-up is not taken
  // for a missing file and followed by an upload.
  if (!answer.ok() && !IsGrpcError(answer.error(), grpc::StatusCode::NOT_FOUND)) {
    log.withError(answer.error()).error("Failed looking up whether file exists in db");
    co_return answer.error();
  }
  co_return std::optional<FileInfo>();
}

Task<Result<FileInfo>> GenerateFileFromContents(const CallContext& context,
                                                corvane::store::v1::Store::StubInterface& store,
                                                const GeneratedFile& file, const logging::FieldLogger& log,
                                                KeptFileStats* stats) {
  log.tracef("generateFileFromContents(%s, %d)", file.filename, file.contents.size());
  auto kept = co_await FindKeptFile(context, store, file, log);
  if (!kept.ok()) co_return kept.error();
  if (*kept) {
    if (stats != nullptr) stats->fileKept(false);
    co_return std::move(**kept);
  }
  // The upload streams on a thread that may block.
  co_await moveToBlockingWork();
  auto uploaded = upload(context, store, file, log);
  if (uploaded.ok() && stats != nullptr) stats->fileKept(true);
  co_return uploaded;
}

}  // namespace corvane::storeclient
