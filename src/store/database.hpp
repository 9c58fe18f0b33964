// The database file: opening a connection, which also creates or upgrades the schema, and the
// small RAII wrappers every store operation uses.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.hpp"

namespace vm {

struct ConnectionClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionClose>;

struct StatementFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

// Opens a new connection to `db_path` and brings its schema to the current version.
// Every failure is "database error: {}" with SQLite's message.
Result<Connection> open_database(const std::filesystem::path& db_path);

// Adds `column` (TEXT) to `table` when the table does not list it yet.
Result<void> ensure_column(sqlite3* db, std::string_view table, std::string_view column);

}  // namespace vm
