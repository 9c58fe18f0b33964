// Preparing, binding and stepping SQLite statements, and the strict readers of column values.
// Every failure here is already the store's text "database error: {}".
#pragma once

#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "store/database.hpp"
#include "store/db_state.hpp"

namespace vm {

// One bound value: an absent optional binds as NULL.
class SqlParam {
 public:
  template <std::integral I>
  requires(!std::same_as<I, bool>) SqlParam(I number) : value_(static_cast<int64_t>(number)) {}
  SqlParam(std::string_view text) : value_(text) {}
  SqlParam(const std::string& text) : value_(std::string_view(text)) {}
  SqlParam(const char* text) : value_(std::string_view(text)) {}
  SqlParam(const std::optional<int64_t>& number) {
    if (number) value_ = *number;
  }
  SqlParam(const std::optional<std::string>& text) {
    if (text) value_ = std::string_view(*text);
  }

  int bind(sqlite3_stmt* statement, int index) const;

 private:
  std::variant<std::monostate, int64_t, std::string_view> value_;
};

using SqlParams = std::initializer_list<SqlParam>;

Error database_error(std::string_view message);
// The connection's message for its latest failure.
Error database_error(sqlite3* db);

// Prepares `sql` and binds `params` to its placeholders in order; a count that differs from the
// count of placeholders is an error.
Result<Statement> prepare(sqlite3* db, std::string_view sql, SqlParams params = {});

// Steps once: true when a row is ready, false when the statement is done.
Result<bool> step(sqlite3* db, sqlite3_stmt* statement);

// Runs one statement to its end, discarding any rows.
Result<void> execute(sqlite3* db, std::string_view sql, SqlParams params = {});

// The same on a connection of its own, for an operation that runs a single statement.
Result<void> execute_once(const DbState& db, std::string_view sql, SqlParams params = {});

// Runs a text of several statements, as the creation batch is.
Result<void> execute_batch(sqlite3* db, const char* sql);

// Runs a query to its end, turning each row into a value with `map_row(statement)`; the first
// failure ends it and no partial list is returned.
template <typename T, typename F>
Result<std::vector<T>> query_all(sqlite3* db, std::string_view sql, SqlParams params, F&& map_row) {
  auto statement = prepare(db, sql, params);
  if (!statement) return std::move(statement).take_error();
  std::vector<T> rows;
  for (;;) {
    auto more = step(db, statement->get());
    if (!more) return std::move(more).take_error();
    if (!*more) return rows;
    Result<T> row = map_row(statement->get());
    if (!row) return std::move(row).take_error();
    rows.push_back(std::move(*row));
  }
}

// Like query_all, but reads at most the first row.
template <typename T, typename F>
Result<std::optional<T>> query_first(sqlite3* db, std::string_view sql, SqlParams params, F&& map_row) {
  auto statement = prepare(db, sql, params);
  if (!statement) return std::move(statement).take_error();
  auto found = step(db, statement->get());
  if (!found) return std::move(found).take_error();
  if (!*found) return std::optional<T>{};
  Result<T> row = map_row(statement->get());
  if (!row) return std::move(row).take_error();
  return std::optional<T>(std::move(*row));
}

// Strict column readers: a text field takes only valid UTF-8 TEXT, an integer field only INTEGER;
// the optional forms also take NULL.
Result<std::string> column_text(sqlite3_stmt* row, int index);
Result<std::optional<std::string>> column_optional_text(sqlite3_stmt* row, int index);
Result<int64_t> column_integer(sqlite3_stmt* row, int index);
Result<std::optional<int64_t>> column_optional_integer(sqlite3_stmt* row, int index);

}  // namespace vm
