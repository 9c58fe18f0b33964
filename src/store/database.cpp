// Opening a connection to the database file, which also creates the tables of a new file and
// brings an older file to the current schema version.

#include "store/database.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <string>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "store/schema.hpp"
#include "store/statement.hpp"

namespace vm {
namespace {

constexpr int busy_timeout_ms = 5000;

// The columns that version 2 added, in the order they are checked.
constexpr std::pair<std::string_view, std::string_view> version_2_columns[] = {
    {"files", "sha256_checksum"},
    {"libraries", "display_version_installed"},
    {"libraries", "display_version_latest"},
    {"libraries", "nicnt_name"},
    {"libraries", "change_log"},
};

Result<int64_t> read_user_version(sqlite3* db) {
  auto version = query_first<int64_t>(db, "PRAGMA user_version", {},
                                      [](sqlite3_stmt* row) { return column_integer(row, 0); });
  if (!version) return std::move(version).take_error();
  return version->value_or(0);
}

Result<void> upgrade(sqlite3* db) {
  auto version = read_user_version(db);
  if (!version) return std::move(version).take_error();
  if (*version >= 2) return {};
  if (*version <= 0) {
    if (auto created = execute_batch(db, creation_batch); !created) return created;
    if (auto set = execute(db, "PRAGMA user_version = 1"); !set) return set;
  }
  // A file created by the batch already has these columns; an older file may lack any of them.
  for (const auto& [table, column] : version_2_columns) {
    if (auto added = ensure_column(db, table, column); !added) return added;
  }
  return execute(db, "PRAGMA user_version = 2");
}

}  // namespace

Result<Connection> open_database(const std::filesystem::path& db_path) {
  const std::string& path = db_path.native();
  if (path.find('\0') != std::string::npos) return database_error("the database path holds a NUL character");
  if (!is_valid_utf8(path)) return database_error("the database path is not valid UTF-8");

  // SQLite would create the file readable by everyone, and its journals take the file's mode: the
  // rows hold the account's e-mail, serial numbers and download codes. An existing file is left
  // as it is, and any other failure is SQLite's to report.
  {
    const UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  }

  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_EXRESCODE;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection connection(raw);
  if (opened != SQLITE_OK) return database_error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(raw, busy_timeout_ms) != SQLITE_OK) return database_error(raw);
  if (auto upgraded = upgrade(raw); !upgraded) return std::move(upgraded).take_error();
  return connection;
}

Result<void> ensure_column(sqlite3* db, std::string_view table, std::string_view column) {
  bool listed = false;
  {
    auto statement = prepare(db, fmt::format("PRAGMA table_info({})", table));
    if (!statement) return std::move(statement).take_error();
    while (!listed) {
      auto more = step(db, statement->get());
      if (!more) return std::move(more).take_error();
      if (!*more) break;
      auto name = column_text(statement->get(), 1);
      if (!name) return std::move(name).take_error();
      listed = *name == column;
    }
  }  // the listing is finalized before the table changes
  if (listed) return {};
  return execute(db, fmt::format("ALTER TABLE {} ADD COLUMN `{}` {}", table, column, "TEXT"));
}

}  // namespace vm
