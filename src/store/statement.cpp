// Statements are prepared from the exact text length and bound in order after the placeholder
// count is checked; column readers check the storage class before they read a value.

#include "store/statement.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace vm {
namespace {

// Maps a storage class code to the word used in error texts; any code other than the first four
// reads as "Blob".
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_NULL:
      return "Null";
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    default:
      return "Blob";
  }
}

// A null name, which sqlite3_column_name can answer on allocation failure, becomes an empty name
// so the error message can still be built.
std::string_view column_name(sqlite3_stmt* row, int index) {
  const char* name = sqlite3_column_name(row, index);
  return name ? name : "";
}

// The column name is passed through to_valid_utf8 so the message stays valid UTF-8 even when the
// name is not. For example, an INTEGER read as text at index 2 of column "size" gives "database
// error: Invalid column type Integer at index: 2, name: size".
Error wrong_storage_class(sqlite3_stmt* row, int index, int type) {
  return database_error(fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(type),
                                    index, to_valid_utf8(column_name(row, index))));
}

// Reads a TEXT value; any other storage class is refused by the caller before this runs.
Result<std::string> text_value(sqlite3_stmt* row, int index) {
  // The byte count is read after the text pointer so it measures that same UTF-8 form. Building
  // from pointer and size keeps embedded NUL bytes, and a null pointer gives an empty string.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, index));
  const auto size = static_cast<size_t>(sqlite3_column_bytes(row, index));
  std::string text(bytes ? bytes : "", bytes ? size : 0);
  if (!is_valid_utf8(text))
    return database_error(fmt::format("Conversion error from type Text at index: {}, name: {}: invalid utf-8",
                                      index, to_valid_utf8(column_name(row, index))));
  return text;
}

}  // namespace

// An empty variant, from an absent optional, falls through to NULL. SQLITE_TRANSIENT makes SQLite
// copy the text, so the viewed string only has to outlive this call.
int SqlParam::bind(sqlite3_stmt* statement, int index) const {
  if (const auto* number = std::get_if<int64_t>(&value_))
    return sqlite3_bind_int64(statement, index, *number);
  if (const auto* text = std::get_if<std::string_view>(&value_))
    return sqlite3_bind_text64(statement, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return sqlite3_bind_null(statement, index);
}

Error database_error(std::string_view message) { return fail("database error: {}", message); }

// A null connection, as an open that could not allocate leaves, has no message of its own to read.
Error database_error(sqlite3* db) { return database_error(db ? sqlite3_errmsg(db) : "out of memory"); }

Result<Statement> prepare(sqlite3* db, std::string_view sql, SqlParams params) {
  sqlite3_stmt* raw = nullptr;
  // The exact length is passed, so `sql` need not end in NUL. Only its first statement is
  // compiled, and any text after it is ignored.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    return database_error(db);
  Statement statement(raw);
  // Text of only whitespace or comments prepares with SQLITE_OK but yields no statement handle.
  if (!statement) return database_error("the statement text holds no statement");
  const int placeholders = sqlite3_bind_parameter_count(raw);
  // For example, "WHERE a = ? AND b = ?" given one value fails with "Got 1, needed 2" before
  // anything is bound.
  if (static_cast<size_t>(placeholders) != params.size())
    return database_error(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                                      params.size(), placeholders));
  // SQLite numbers placeholders from 1.
  int index = 1;
  for (const SqlParam& param : params) {
    if (param.bind(raw, index++) != SQLITE_OK) return database_error(db);
  }
  return statement;
}

Result<bool> step(sqlite3* db, sqlite3_stmt* statement) {
  switch (sqlite3_step(statement)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      // Any other result, such as a busy database or a constraint failure, carries the
      // connection's latest message.
      return database_error(db);
  }
}

Result<void> execute(sqlite3* db, std::string_view sql, SqlParams params) {
  auto statement = prepare(db, sql, params);
  if (!statement) return std::move(statement).take_error();
  for (;;) {
    auto more = step(db, statement->get());
    if (!more) return std::move(more).take_error();
    if (!*more) return {};
  }
}

Result<void> execute_once(const DbState& db, std::string_view sql, SqlParams params) {
  // The connection is opened for this one statement and not shared with other calls.
  auto connection = open_database(db.db_path);
  if (!connection) return std::move(connection).take_error();
  return execute(connection->get(), sql, params);
}

Result<void> execute_batch(sqlite3* db, const char* sql) {
  // sqlite3_exec runs each statement of the NUL-terminated text in turn and stops at the first
  // that fails.
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return database_error(db);
  return {};
}

Result<std::string> column_text(sqlite3_stmt* row, int index) {
  const int type = sqlite3_column_type(row, index);
  if (type != SQLITE_TEXT) return wrong_storage_class(row, index, type);
  return text_value(row, index);
}

Result<std::optional<std::string>> column_optional_text(sqlite3_stmt* row, int index) {
  // The NULL test comes first because column_text refuses NULL.
  if (sqlite3_column_type(row, index) == SQLITE_NULL) return std::optional<std::string>{};
  auto text = column_text(row, index);
  if (!text) return std::move(text).take_error();
  return std::optional<std::string>(std::move(*text));
}

Result<int64_t> column_integer(sqlite3_stmt* row, int index) {
  const int type = sqlite3_column_type(row, index);
  if (type != SQLITE_INTEGER) return wrong_storage_class(row, index, type);
  return static_cast<int64_t>(sqlite3_column_int64(row, index));
}

Result<std::optional<int64_t>> column_optional_integer(sqlite3_stmt* row, int index) {
  if (sqlite3_column_type(row, index) == SQLITE_NULL) return std::optional<int64_t>{};
  auto number = column_integer(row, index);
  if (!number) return std::move(number).take_error();
  return std::optional<int64_t>(*number);
}

}  // namespace vm
