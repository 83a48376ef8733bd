/*
 * Keeps protobuf messages in SQLite as serialized bodies, with the fields that searches need
 * copied into columns beside them, and decodes the bodies on reading. open() prepares the
 * connection and the schema before it hands out a store. Public methods hold mutex_ while they use
 * the connection, either directly or through transaction(), which also makes writes of several
 * statements succeed or fail as one. Work run by transaction() may call other methods of the
 * store, as makeCurrentConfig does with find and put, so mutex_ must let the same thread lock it
 * again. An absent record is a normal result; an error means that a statement failed or a stored
 * body did not decode.
 */
#include "dev_store/record_store.h"

#include <chrono>

#include "config_hash/config_hash.h"
#include "util/md5.h"

namespace corvane::devstore {
namespace {

// Raise with every change to kSchema: a database of this version is taken to
// have it already.
constexpr int kSchemaVersion = 1;

// seq gives the order of listings: a new row goes last, and a replaced one keeps its place because
// the upserts below leave seq alone. A column that repeats a field of the body, such as
// trigger_type_id, has to be written together with the body, or searches and contents disagree.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS records (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  body BLOB NOT NULL,
  UNIQUE (kind, id)
);
CREATE TABLE IF NOT EXISTS lambdas (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  trigger_type_id TEXT NOT NULL,
  body BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS lambdas_by_trigger_type ON lambdas (trigger_type_id);
CREATE TABLE IF NOT EXISTS service_instances (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  body BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS service_instance_devices (
  instance_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  PRIMARY KEY (instance_id, device_id)
);
CREATE INDEX IF NOT EXISTS service_instances_by_device ON service_instance_devices (device_id);
CREATE TABLE IF NOT EXISTS files (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  filename TEXT NOT NULL,
  md5 BLOB NOT NULL,
  length INTEGER NOT NULL,
  info BLOB NOT NULL,
  contents BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS files_by_content ON files (filename, md5, length);
CREATE TABLE IF NOT EXISTS device_configs (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  hash BLOB NOT NULL UNIQUE,
  body BLOB NOT NULL
);
)sql";

// For a row that exists but whose body does not parse. Callers return this as an error, so that
// damage is never mistaken for an unknown id.
Error corrupt(std::string_view what, const std::string& id) {
  return Error::local(grpc::StatusCode::DATA_LOSS, "stored " + std::string(what) + " " + id + " does not decode");
}

// what and id serve only the error text; the record's type comes from the template argument, so
// the caller has to match it to the table it read.
template <typename Record>
Result<Record> decode(const std::string& body, std::string_view what, const std::string& id) {
  Record record;
  if (!record.ParseFromString(body)) return corrupt(what, id);
  return record;
}

// The next id of a table whose ids are `prefix` and its row number.
Result<std::string> nextId(Database& db, std::string_view table, std::string_view prefix) {
  // The table name is one of this file's constants, never outside input.
  auto rows = db.query("SELECT COALESCE(MAX(seq), 0) + 1 FROM " + std::string(table));
  if (!rows) return rows.error();
  // The aggregate gives one row even for an empty table, where MAX is NULL and COALESCE makes it
  // 0: the first file is file-1, and after a highest seq of 7 comes file-8. The number is free
  // only until someone else inserts, so callers ask for it in the same transaction as their
  // insert.
  return std::string(prefix) + rows->front().text(0);
}

}  // namespace

Result<std::unique_ptr<RecordStore>> RecordStore::open(const std::string& path) {
  auto db = Database::open(path);
  if (!db) return db.error();
  // A write-ahead log: a transaction appends to it and commits without
  // waiting for the disk (synchronous=NORMAL), where the default rollback
  // journal creates, syncs and deletes a file for every write. A commit
  // still survives the Store's process ending at any moment; only the last
  // ones may be lost should the machine itself go down, which a development
  // platform can afford. Readers no longer wait for a writer either.
  if (auto mode = (*db)->query("PRAGMA journal_mode = WAL"); !mode) return mode.error();
  // The journal mode stays with the database file, but synchronous belongs to the connection, so
  // it has to be set at each open.
  if (auto status = (*db)->execute("PRAGMA synchronous = NORMAL"); !status) return status.error();
  std::unique_ptr<RecordStore> store(new RecordStore(std::move(*db)));
  if (auto status = store->createSchema(); !status) return status.error();
  return store;
}

// Compares the version kept in the file with kSchemaVersion. A new SQLite file reports 0, so it
// gets the tables and then version 1; a file at 1 is left as it is; one at 2 is refused before
// anything in it changes.
Status RecordStore::createSchema() {
  std::lock_guard lock(mutex_);
  auto version = db_->query("PRAGMA user_version");
  if (!version) return version.error();
  const auto found = version->front().integer(0);
  if (found > kSchemaVersion) {
    return Error::local(grpc::StatusCode::FAILED_PRECONDITION,
                        "database " + db_->path() + " has schema version " + std::to_string(found) +
                            ", newer than this program's " + std::to_string(kSchemaVersion));
  }
  // A database of this version already is left untouched: starting the
  // Store writes nothing to it.
  if (found == kSchemaVersion) return {};
  // The version is written only after the tables are there. If the program ends in between, the
  // file still says 0 and the next start runs the schema again, which IF NOT EXISTS allows.
  if (auto status = db_->execute(kSchema); !status) return status;
  return db_->execute("PRAGMA user_version = " + std::to_string(kSchemaVersion));
}

// Runs work with the lock held and keeps its writes only if it returns success. Calls may nest: at
// depth 0 this begins a transaction, at depth 1 or more a savepoint. A failed inner level undoes
// its own writes and returns its error; the outer work then decides whether to fail as well. Work
// must report failure through its status, since that alone selects between commit and rollback.
Status RecordStore::transaction(const std::function<Status()>& work) {
  std::lock_guard lock(mutex_);
  // The outermost level is a transaction; levels within it are savepoints.
  // Single statements, so that the connection keeps them prepared.
  const auto run = [this](std::string_view sql) -> Status {
    auto rows = db_->query(sql);
    if (!rows) return rows.error();
    return {};
  };
  const bool outermost = transactionDepth_ == 0;
  // IMMEDIATE takes SQLite's write lock at the start, so work that reads first and writes later
  // cannot find that another connection wrote in between.
  if (auto status = run(outermost ? "BEGIN IMMEDIATE" : "SAVEPOINT nested"); !status) return status;
  ++transactionDepth_;
  Status result = work();
  --transactionDepth_;
  if (result) {
    // A COMMIT that fails can leave the transaction open, so this falls through to the rollback
    // instead of returning; otherwise the next BEGIN would fail. In the nested case, ROLLBACK TO
    // undoes the writes but keeps the savepoint, which is why a RELEASE follows it.
    if (auto status = run(outermost ? "COMMIT" : "RELEASE nested"); status) return {};
    else result = status;
  }
  (void)db_->execute(outermost ? "ROLLBACK" : "ROLLBACK TO nested; RELEASE nested");
  // The error of work or of the commit is what the caller sees; the outcome of the rollback is
  // dropped.
  return result;
}

// Inserts the record or replaces the body kept under the same kind and id. id becomes the key as
// given and is not compared with any id inside the record, so the caller has to keep the two
// equal.
Status RecordStore::put(std::string_view kind, const google::protobuf::Message& record, const std::string& id) {
  std::lock_guard lock(mutex_);
  const std::string body = record.SerializeAsString();
  auto rows = db_->query("INSERT INTO records (kind, id, body) VALUES (?, ?, ?) "
                         "ON CONFLICT (kind, id) DO UPDATE SET body = excluded.body",
                         {kind, std::string_view(id), Blob{body}});
  if (!rows) return rows.error();
  return {};
}

// Gives false for an unknown id and leaves record untouched. After an error, record may be partly
// filled and should not be used.
Result<bool> RecordStore::find(std::string_view kind, const std::string& id, google::protobuf::Message& record) {
  std::lock_guard lock(mutex_);
  auto rows = db_->query("SELECT body FROM records WHERE kind = ? AND id = ?", {kind, std::string_view(id)});
  if (!rows) return rows.error();
  if (rows->empty()) return false;
  if (!record.ParseFromString(rows->front().text(0))) return corrupt(kind, id);
  return true;
}

// Gives true when the record was inserted and false when the kind and id were already taken, in
// which case the kept record stays as it was. RETURNING yields a row only for an actual insert, so
// a single statement both checks and writes.
Result<bool> RecordStore::insertIfAbsent(std::string_view kind, const google::protobuf::Message& record,
                                         const std::string& id) {
  std::lock_guard lock(mutex_);
  const std::string body = record.SerializeAsString();
  auto rows = db_->query("INSERT INTO records (kind, id, body) VALUES (?, ?, ?) ON CONFLICT (kind, id) DO NOTHING "
                         "RETURNING seq",
                         {kind, std::string_view(id), Blob{body}});
  if (!rows) return rows.error();
  return !rows->empty();
}

// The update sets trigger_type_id along with the body; otherwise a lambda moved to another trigger
// type would still be listed under its old one.
Status RecordStore::putLambda(const storepb::Lambda& lambda) {
  std::lock_guard lock(mutex_);
  const std::string body = lambda.SerializeAsString();
  auto rows = db_->query("INSERT INTO lambdas (id, trigger_type_id, body) VALUES (?, ?, ?) "
                         "ON CONFLICT (id) DO UPDATE SET trigger_type_id = excluded.trigger_type_id, body = excluded.body",
                         {std::string_view(lambda.id()), std::string_view(lambda.trigger_type_id()), Blob{body}});
  if (!rows) return rows.error();
  return {};
}

// No value lists every lambda, while an empty string is a filter like any other and matches only
// lambdas whose trigger type is empty.
Result<std::vector<storepb::Lambda>> RecordStore::lambdas(const std::optional<std::string>& triggerTypeId) {
  std::lock_guard lock(mutex_);
  auto rows = triggerTypeId ? db_->query("SELECT id, body FROM lambdas WHERE trigger_type_id = ? ORDER BY seq",
                                         {std::string_view(*triggerTypeId)})
                            : db_->query("SELECT id, body FROM lambdas ORDER BY seq");
  if (!rows) return rows.error();
  std::vector<storepb::Lambda> result;
  for (const auto& row : *rows) {
    auto lambda = decode<storepb::Lambda>(row.text(1), "lambda", row.text(0));
    // One body that does not decode fails the whole listing, so a caller never takes a shortened
    // list for a complete one.
    if (!lambda) return lambda.error();
    result.push_back(std::move(*lambda));
  }
  return result;
}

// Takes no lock and begins no transaction, so it must be called from work run by transaction().
// Outside one, a failure halfway would leave the new body with missing device rows.
Status RecordStore::writeServiceInstance(const storepb::ServiceInstance& instance) {
  const std::string body = instance.SerializeAsString();
  const std::string_view id = instance.id();
  auto rows = db_->query("INSERT INTO service_instances (id, body) VALUES (?, ?) "
                         "ON CONFLICT (id) DO UPDATE SET body = excluded.body",
                         {id, Blob{body}});
  if (!rows) return rows.error();
  // The old device rows go first. When an instance changes from devices a and b to b and c, this
  // removes a and b and the loop adds b and c; without it, a search by device a would still find
  // the instance.
  rows = db_->query("DELETE FROM service_instance_devices WHERE instance_id = ?", {id});
  if (!rows) return rows.error();
  for (const auto& deviceId : instance.device_ids()) {
    // A device listed twice would break the primary key; OR IGNORE keeps one row, so a, b, a gives
    // two.
    rows = db_->query("INSERT OR IGNORE INTO service_instance_devices (instance_id, device_id) VALUES (?, ?)",
                      {id, std::string_view(deviceId)});
    if (!rows) return rows.error();
  }
  return {};
}

Status RecordStore::putServiceInstance(const storepb::ServiceInstance& instance) {
  return transaction([&] { return writeServiceInstance(instance); });
}

Result<std::optional<storepb::ServiceInstance>> RecordStore::serviceInstance(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto rows = db_->query("SELECT body FROM service_instances WHERE id = ?", {std::string_view(id)});
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<storepb::ServiceInstance>();
  auto instance = decode<storepb::ServiceInstance>(rows->front().text(0), "service instance", id);
  if (!instance) return instance.error();
  return std::optional<storepb::ServiceInstance>(std::move(*instance));
}

// The primary key on instance and device lets the join give an instance at most once per device.
// An instance without devices appears only when no device is asked for.
Result<std::vector<storepb::ServiceInstance>> RecordStore::serviceInstances(const std::optional<std::string>& deviceId) {
  std::lock_guard lock(mutex_);
  auto rows = deviceId ? db_->query("SELECT s.id, s.body FROM service_instances s "
                                    "JOIN service_instance_devices d ON d.instance_id = s.id "
                                    "WHERE d.device_id = ? ORDER BY s.seq",
                                    {std::string_view(*deviceId)})
                       : db_->query("SELECT id, body FROM service_instances ORDER BY seq");
  if (!rows) return rows.error();
  std::vector<storepb::ServiceInstance> result;
  for (const auto& row : *rows) {
    auto instance = decode<storepb::ServiceInstance>(row.text(1), "service instance", row.text(0));
    if (!instance) return instance.error();
    result.push_back(std::move(*instance));
  }
  return result;
}

// Unlike putServiceInstance, this never creates an instance: for an unknown id it writes nothing
// and gives false. The check and the write share a transaction, so the instance cannot disappear
// between them.
Result<bool> RecordStore::replaceServiceInstance(const storepb::ServiceInstance& instance) {
  bool found = false;
  Status status = transaction([&]() -> Status {
    auto rows = db_->query("SELECT 1 FROM service_instances WHERE id = ?", {std::string_view(instance.id())});
    if (!rows) return rows.error();
    found = !rows->empty();
    if (!found) return {};
    return writeServiceInstance(instance);
  });
  if (!status) return status.error();
  return found;
}

// Each call adds a new file, even when the name and contents equal those of a kept one, since only
// the id is unique. The digest is computed before the transaction, so hashing large contents does
// not hold the lock.
Result<storepb::FileInfo> RecordStore::addFile(const std::string& filename, std::string_view contents) {
  storepb::FileInfo info;
  const std::string md5 = util::md5Digest(contents);
  Status status = transaction([&]() -> Status {
    auto id = nextId(*db_, "files", "file-");
    if (!id) return id.error();
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    info.set_id(*id);
    info.set_filename(filename);
    info.set_size(static_cast<std::uint32_t>(contents.size()));
    info.mutable_created_at()->set_seconds(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    // The nanoseconds are the part of the time below a whole second: 1700000000.25 s gives seconds
    // 1700000000 and nanos 250000000.
    info.mutable_created_at()->set_nanos(
        static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000));
    const std::string body = info.SerializeAsString();
    auto rows = db_->query("INSERT INTO files (id, filename, md5, length, info, contents) VALUES (?, ?, ?, ?, ?, ?)",
                           {std::string_view(info.id()), std::string_view(filename), Blob{md5},
                            static_cast<std::int64_t>(contents.size()), Blob{body}, Blob{contents}});
    if (!rows) return rows.error();
    return {};
  });
  if (!status) return status.error();
  return info;
}

// The result follows the order of ids rather than that of storage. Unknown ids are skipped, so it
// may be shorter than ids, and an id given twice gives its file twice.
Result<std::vector<storepb::FileInfo>> RecordStore::filesByIds(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  std::vector<storepb::FileInfo> result;
  for (const auto& id : ids) {
    auto rows = db_->query("SELECT info FROM files WHERE id = ?", {std::string_view(id)});
    if (!rows) return rows.error();
    if (rows->empty()) continue;
    auto info = decode<storepb::FileInfo>(rows->front().text(0), "file", id);
    if (!info) return info.error();
    result.push_back(std::move(*info));
  }
  return result;
}

Result<std::vector<storepb::FileInfo>> RecordStore::findFiles(const std::optional<std::string>& filename,
                                                              const std::optional<std::string>& md5,
                                                              const std::optional<std::uint32_t>& length) {
  std::lock_guard lock(mutex_);
  // A NULL parameter leaves its criterion out.
  const SqlValue byName = filename ? SqlValue(std::string_view(*filename)) : SqlValue(nullptr);
  // Bound as a blob because the column holds blobs, and SQLite never treats a text value as equal
  // to a blob, even with the same bytes.
  const SqlValue byDigest = md5 ? SqlValue(Blob{*md5}) : SqlValue(nullptr);
  const SqlValue byLength = length ? SqlValue(static_cast<std::int64_t>(*length)) : SqlValue(nullptr);
  // Numbered parameters let each value be bound once and used twice. With a name and a length but
  // no digest, the second condition is true for every row and the other two must both hold. A
  // length of 0 is still a criterion and finds the empty files.
  auto rows = db_->query("SELECT id, info FROM files WHERE (?1 IS NULL OR filename = ?1) AND (?2 IS NULL OR md5 = ?2) "
                         "AND (?3 IS NULL OR length = ?3) ORDER BY seq",
                         {byName, byDigest, byLength});
  if (!rows) return rows.error();
  std::vector<storepb::FileInfo> result;
  for (const auto& row : *rows) {
    auto info = decode<storepb::FileInfo>(row.text(1), "file", row.text(0));
    if (!info) return info.error();
    result.push_back(std::move(*info));
  }
  return result;
}

// An unknown id gives no value, whereas a kept file without contents gives an empty string;
// callers must test the optional, not the string.
Result<std::optional<std::string>> RecordStore::fileContents(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto rows = db_->query("SELECT contents FROM files WHERE id = ?", {std::string_view(id)});
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(rows->front().text(0));
}

// Looks the configuration up by its hash and inserts it only if there is none. On an empty table
// the first one becomes config-1, an equal one later gets config-1 back without a write, and a
// different one becomes config-2. Lookup and insert share a transaction, so two equal
// configurations arriving together cannot both miss and then collide on the unique hash.
Result<StoredConfig> RecordStore::createOrFindConfig(const storepb::DeviceConfig& config) {
  StoredConfig stored;
  stored.hash = confighash::deviceConfigHash(config);
  Status status = transaction([&]() -> Status {
    auto rows = db_->query("SELECT id, body FROM device_configs WHERE hash = ?", {Blob{stored.hash}});
    if (!rows) return rows.error();
    if (!rows->empty()) {
      auto found = decode<storepb::DeviceConfig>(rows->front().text(1), "device config", rows->front().text(0));
      if (!found) return found.error();
      // The caller gets the kept configuration, with the id it was given at creation, not a copy
      // of its own argument.
      stored.config = std::move(*found);
      return {};
    }
    auto id = nextId(*db_, "device_configs", "config-");
    if (!id) return id.error();
    stored.config = config;
    // The id is set after the hash was taken and before the body is serialized, so the stored body
    // carries it.
    stored.config.set_id(*id);
    const std::string body = stored.config.SerializeAsString();
    rows = db_->query("INSERT INTO device_configs (id, hash, body) VALUES (?, ?, ?)",
                      {std::string_view(*id), Blob{stored.hash}, Blob{body}});
    if (!rows) return rows.error();
    return {};
  });
  if (!status) return status.error();
  return stored;
}

Result<std::optional<StoredConfig>> RecordStore::findConfig(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto rows = db_->query("SELECT hash, body FROM device_configs WHERE id = ?", {std::string_view(id)});
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<StoredConfig>();
  auto config = decode<storepb::DeviceConfig>(rows->front().text(1), "device config", id);
  if (!config) return config.error();
  // The hash is the one stored at creation; it is not computed again from the body.
  return std::optional<StoredConfig>(StoredConfig{std::move(*config), rows->front().text(0)});
}

// Reads the device, changes its configuration id and writes the whole record back in one
// transaction, so a change made to the device in between cannot be lost. The outcomes are tested
// in order: a device that is unknown is reported as such even if the configuration is unknown too.
Result<RecordStore::Applied> RecordStore::makeCurrentConfig(const std::string& deviceId, const std::string& configId) {
  // Stands only if no check below replaces it and the write succeeds; a failed write returns an
  // error instead.
  Applied applied = Applied::Changed;
  Status status = transaction([&]() -> Status {
    storepb::Device device;
    auto found = find(kDevice, deviceId, device);
    if (!found) return found.error();
    if (!*found) {
      applied = Applied::UnknownDevice;
      return {};
    }
    if (device.agent_id().empty()) {
      applied = Applied::DeviceWithoutAgent;
      return {};
    }
    auto rows = db_->query("SELECT 1 FROM device_configs WHERE id = ?", {std::string_view(configId)});
    if (!rows) return rows.error();
    if (rows->empty()) {
      applied = Applied::UnknownConfig;
      return {};
    }
    // Ends without a write, so announcing the same configuration again changes nothing in the
    // database. The presence test keeps a device that never had a configuration from matching by
    // its default value.
    if (device.has_config_id() && device.config_id() == configId) {
      applied = Applied::AlreadyCurrent;
      return {};
    }
    device.set_config_id(configId);
    return put(kDevice, device, deviceId);
  });
  if (!status) return status.error();
  return applied;
}

}  // namespace corvane::devstore
