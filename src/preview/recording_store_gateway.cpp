/*
 * Overrides the gateway's writing calls so that they leave a StoreWrite behind instead of reaching
 * the Store. Where a write depends on what the Store already holds, the override reads that first
 * and records only a real difference. The file methods share pendingFiles_: keepFile enters a
 * record for contents the Store lacks, and findFileInfos answers for its id afterwards, so an id
 * of that kind can be resolved only once keepFile has returned it. The mutex guards both
 * containers and is held for work in memory only, not across a co_await.
 */
#include "preview/recording_store_gateway.h"

#include <utility>

#include "config_diff/pending_file.h"
#include "config_diff/render.h"
#include "util/md5.h"

namespace corvane::preview {
namespace {

namespace storepb = corvane::store::v1;

// A value as it reads in a recorded write: quoted, with quotes and
// backslashes escaped and control characters written as the changes write
// them, so that a record is always one readable line.
std::string inQuotes(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "\"" + configdiff::withoutControls(escaped) + "\"";
}

}  // namespace

RecordingStoreGateway::RecordingStoreGateway(std::shared_ptr<storepb::Store::StubInterface> store,
                                             logging::FieldLogger log)
    : StoreGateway(std::move(store), std::move(log)) {}

Task<Result<storepb::CreateOrFindDeviceConfigResponse>> RecordingStoreGateway::createOrFindDeviceConfig(
    const CallContext&, storepb::DeviceConfig) const {
  record("CreateOrFindDeviceConfig", "would keep a new configuration");
  // There is no stored configuration whose id could be returned, so the caller gets an error
  // rather than an invented answer.
  co_return Error::local(grpc::StatusCode::FAILED_PRECONDITION, "a preview keeps no configuration");
}

Task<Status> RecordingStoreGateway::updateServiceInstance(const CallContext& context, storepb::ServiceInstance record) const {
  auto current = co_await findServiceInstance(context, record.id());
  if (!current.ok()) co_return current.error();
  // Presence is compared as well as the value, because an unset URL and one set to "" both read as
  // "".
  if (current->has_dashboard_url() != record.has_dashboard_url() ||
      current->dashboard_url() != record.dashboard_url()) {
    // The parameter hides the method of the same name, hence this->.
    this->record("UpdateServiceInstance",
                 record.has_dashboard_url() ? "would set dashboard URL of service instance " + inQuotes(record.id()) +
                                                  " to " + inQuotes(record.dashboard_url())
                                            : "would clear dashboard URL of service instance " + inQuotes(record.id()));
  }
  // With the URL taken out of both, the comparison below sees only the other fields. A call that
  // alters the URL and the plan id, say, leaves two records.
  current->clear_dashboard_url();
  record.clear_dashboard_url();
  if (current->SerializeAsString() != record.SerializeAsString()) {
    this->record("UpdateServiceInstance", "would update service instance " + inQuotes(record.id()));
  }
  co_return Status::success();
}

Task<Status> RecordingStoreGateway::upsertEndpoint(const CallContext& context, const storepb::Endpoint& endpoint) const {
  auto kept = co_await keepsEndpoint(context, endpoint.id());
  if (!kept.ok()) co_return kept.error();
  if (*kept) co_return Status::success();
  record("CreateEndpoint", "would create endpoint " + inQuotes(endpoint.id()) + " (" + inQuotes(endpoint.name()) + ")");
  co_return Status::success();
}

Task<Result<std::vector<storepb::FileInfo>>> RecordingStoreGateway::findFileInfos(const CallContext& context,
                                                                           const std::vector<std::string>& ids) const {
  std::map<std::string, storepb::FileInfo> pending;
  {
    // Copied so that the lock is gone before the co_await below: the coroutine may resume on
    // another thread, and a mutex must be unlocked by the thread that locked it.
    const std::lock_guard lock(mutex_);
    pending = pendingFiles_;
  }
  std::vector<std::string> kept;
  for (const auto& id : ids) {
    if (!pending.contains(id)) kept.push_back(id);
  }
  std::vector<storepb::FileInfo> found;
  if (!kept.empty()) {
    auto answer = co_await StoreGateway::findFileInfos(context, kept);
    if (!answer.ok()) co_return answer.error();
    found = std::move(answer).value();
  }
  // The Store's records in its order, then the files it would be given.
  for (const auto& id : ids) {
    if (auto it = pending.find(id); it != pending.end()) found.push_back(it->second);
  }
  co_return found;
}

Task<Result<storepb::FileInfo>> RecordingStoreGateway::keepFile(const CallContext& context,
                                                          const storeclient::GeneratedFile& file) const {
  auto kept = co_await storeclient::FindKeptFile(context, store(), file, uploadLog());
  if (!kept.ok()) co_return kept.error();
  if (*kept) co_return std::move(**kept);

  const std::string md5 = util::hexDigits(file.md5);
  const std::string id = configdiff::pendingFileId(md5, file.contents.size());
  // Search and insertion share one lock, so two calls for the same file cannot both record an
  // upload.
  const std::lock_guard lock(mutex_);
  // The same contents under another name is another file: it gets an id of
  // its own, as the upload would.
  std::string uniqueId = id;
  // For 14 bytes the first file name gets new:<md5>:14, a second name new:<md5>:14/2, a third
  // new:<md5>:14/3. A name met on the way returns its earlier record and adds no write.
  for (int n = 2;; ++n) {
    const auto it = pendingFiles_.find(uniqueId);
    if (it == pendingFiles_.end()) break;
    if (it->second.filename() == file.filename) co_return it->second;
    uniqueId = id + "/" + std::to_string(n);
  }
  storepb::FileInfo pending;
  pending.set_id(uniqueId);
  pending.set_filename(std::string(file.filename));
  pending.set_size(static_cast<std::uint32_t>(file.contents.size()));
  pendingFiles_.emplace(uniqueId, pending);
  writes_.push_back({"StreamUploadedFile", "would upload file " + inQuotes(file.filename) + " (MD5 " + md5 + ", " +
                    std::to_string(file.contents.size()) + " bytes)"});
  co_return pending;
}

std::vector<StoreWrite> RecordingStoreGateway::writes() const {
  const std::lock_guard lock(mutex_);
  return writes_;
}

void RecordingStoreGateway::record(std::string method, std::string summary) const {
  const std::lock_guard lock(mutex_);
  writes_.push_back({std::move(method), std::move(summary)});
}

}  // namespace corvane::preview
