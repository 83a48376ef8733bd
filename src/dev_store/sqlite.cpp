/*
 * Runs SQL on one sqlite3 connection and turns SQLite's result codes into Errors that name the
 * database. query() finds or prepares the statement for a text and hands it to run(), which binds
 * the parameters, steps through the rows and leaves the statement ready for reuse. Column values
 * leave here as bytes, whatever their SQL type, and SqlRow::integer parses the decimal ones back.
 */
#include "dev_store/sqlite.h"

#include <charconv>

namespace corvane::devstore {
namespace {

Error sqliteError(grpc::StatusCode code, std::string message) { return Error::local(code, std::move(message)); }

}  // namespace

// The column must not be NULL, as text() dereferences it unchecked. Text that does not start with
// a number gives 0.
std::int64_t SqlRow::integer(std::size_t i) const {
  const std::string& value = text(i);
  std::int64_t result = 0;
  std::from_chars(value.data(), value.data() + value.size(), result);
  return result;
}

Result<std::unique_ptr<Database>> Database::open(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed.
    // The message is copied first; closing a null handle does nothing.
    std::string reason = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return sqliteError(grpc::StatusCode::INTERNAL, "cannot open database " + path + ": " + reason);
  }
  sqlite3_extended_result_codes(db, 1);
  // Another process on the same file waits for a moment instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<Database>(new Database(db, path));
}

Database::~Database() {
  // sqlite3_close refuses to close a connection that still has unfinalized statements, and the
  // members would only be destroyed after this body.
  statements_.clear();
  sqlite3_close(db_);
}

// Reads the connection's latest error, so call it before any other SQLite call on db_. In run()
// the Error is built before the Reset guard's destructor runs.
Error Database::failure(std::string_view what) const {
  return sqliteError(grpc::StatusCode::INTERNAL,
                     "database " + path_ + ": " + std::string(what) + ": " + sqlite3_errmsg(db_));
}

Status Database::execute(std::string_view sql) {
  char* message = nullptr;
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  const std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string reason = message != nullptr ? message : "unknown error";
    sqlite3_free(message);
    return sqliteError(grpc::StatusCode::INTERNAL, "database " + path_ + ": " + reason);
  }
  return {};
}

Result<std::vector<SqlRow>> Database::query(std::string_view sql, const std::vector<SqlValue>& parameters) {
  const std::string text(sql);
  if (const auto kept = statements_.find(text); kept != statements_.end()) {
    return run(kept->second.get(), sql, parameters);
  }
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    return failure("preparing \"" + std::string(sql) + "\"");
  }
  Statement statement(raw);
  // With 128 statements kept, this one stays owned by the local `statement` and is finalized on
  // return, after run() has reset it.
  if (statements_.size() >= kMaxKeptStatements) return run(raw, sql, parameters);
  return run(statements_.emplace(text, std::move(statement)).first->second.get(), sql, parameters);
}

Result<std::vector<SqlRow>> Database::run(sqlite3_stmt* raw, std::string_view sql,
                                          const std::vector<SqlValue>& parameters) {
  // Left ready for its next run however this one ends: reset (which also ends
  // a statement that failed half-way) and without the values bound now.
  struct Reset {
    sqlite3_stmt* statement;
    ~Reset() {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
    }
  } reset{raw};
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    // SQLite numbers parameters from 1: parameters[0] binds to the first "?".
    const int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(parameters[i])) {
      rc = sqlite3_bind_null(raw, index);
    } else if (const auto* integer = std::get_if<std::int64_t>(&parameters[i])) {
      rc = sqlite3_bind_int64(raw, index, *integer);
    } else if (const auto* text = std::get_if<std::string_view>(&parameters[i])) {
      rc = sqlite3_bind_text64(raw, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      const auto& blob = std::get<Blob>(parameters[i]);
      rc = sqlite3_bind_blob64(raw, index, blob.bytes.data(), blob.bytes.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return failure("binding parameter " + std::to_string(index));
  }
  std::vector<SqlRow> rows;
  // A statement that answers no rows, such as an insert, is done at the first step and gives an
  // empty vector. A failure after some rows drops those rows.
  for (;;) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return failure("running \"" + std::string(sql) + "\"");
    SqlRow row;
    const int columns = sqlite3_column_count(raw);
    for (int c = 0; c < columns; ++c) {
      // NULL becomes an empty optional, apart from a zero-length value, for which the blob pointer
      // below is null as well but the column is an empty string.
      if (sqlite3_column_type(raw, c) == SQLITE_NULL) {
        row.columns.emplace_back();
        continue;
      }
      // Blob access gives text columns their bytes as well; the length comes after the pointer.
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(raw, c));
      const int length = sqlite3_column_bytes(raw, c);
      row.columns.emplace_back(bytes == nullptr ? std::string() : std::string(bytes, static_cast<std::size_t>(length)));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::int64_t Database::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

}  // namespace corvane::devstore
