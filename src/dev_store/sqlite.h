#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/error.h"

namespace corvane::devstore {

// A value bound to a statement parameter. Text and blobs are copied by SQLite.
struct Blob {
  std::string_view bytes;
};
using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string_view, Blob>;

// One row of a query's answer, its columns in order.
struct SqlRow {
  std::vector<std::optional<std::string>> columns;  // text and blobs as bytes, integers in decimal; none for NULL

  const std::string& text(std::size_t i) const { return *columns.at(i); }
  std::int64_t integer(std::size_t i) const;
};

// One SQLite connection. Every statement takes its outside values through
// parameters ("?"), never spliced into the SQL text. Not safe for concurrent
// use: callers serialise access.
class Database {
 public:
  // Opens (creating when missing) the database file at `path`.
  static Result<std::unique_ptr<Database>> open(const std::string& path);
  ~Database();

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs SQL without parameters (several statements allowed): schema, pragmas, transactions.
  Status execute(std::string_view sql);
  // Runs one statement with parameters and gives every row it answers.
  Result<std::vector<SqlRow>> query(std::string_view sql, const std::vector<SqlValue>& parameters = {});
  // The rowid of the last row inserted through this connection.
  std::int64_t lastInsertRowid() const;

  const std::string& path() const { return path_; }

 private:
  Database(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  Error failure(std::string_view what) const;

  sqlite3* db_;
  std::string path_;
};

}  // namespace corvane::devstore
