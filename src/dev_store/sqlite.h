#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
//
// query() keeps each statement it prepared, by its SQL text, and runs it
// again from there: preparing is a large part of a simple lookup's cost. The
// texts are the program's own, so there are few of them; kMaxKeptStatements
// bounds them all the same, and a text beyond it is prepared for each run.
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

  // Prepared statements kept at most: well above the few dozen texts the
  // development Store runs, so that none is ever prepared twice, yet a bound
  // should a caller build texts of its own.
  static constexpr std::size_t kMaxKeptStatements = 128;
  // The rowid of the last row inserted through this connection.
  std::int64_t lastInsertRowid() const;

  const std::string& path() const { return path_; }

 private:
  struct StatementCloser {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };
  using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

  Database(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  Error failure(std::string_view what) const;
  Result<std::vector<SqlRow>> run(sqlite3_stmt* statement, std::string_view sql, const std::vector<SqlValue>& parameters);

  sqlite3* db_;
  std::string path_;
  std::unordered_map<std::string, Statement> statements_;  // by SQL text; finalized before db_ is closed
};

}  // namespace corvane::devstore
