// The column names are read and checked once, before the first step; each row then becomes a
// sorted map filled column by column, with the value's storage class choosing its JSON type.

#include "store/rows_to_json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.hpp"

namespace vm {
namespace {

Result<nlohmann::json> column_json(sqlite3_stmt* row, int index) {
  switch (sqlite3_column_type(row, index)) {
    case SQLITE_NULL:
      return nlohmann::json(nullptr);
    case SQLITE_INTEGER:
      return nlohmann::json(static_cast<int64_t>(sqlite3_column_int64(row, index)));
    case SQLITE_FLOAT: {
      const double number = sqlite3_column_double(row, index);
      return std::isfinite(number) ? nlohmann::json(number) : nlohmann::json(nullptr);
    }
    case SQLITE_TEXT: {
      auto text = column_text(row, index);
      if (!text) return std::move(text).take_error();
      return nlohmann::json(std::move(*text));
    }
    default: {
      const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(row, index));
      const int size = sqlite3_column_bytes(row, index);
      auto array = nlohmann::json::array();
      for (int i = 0; bytes && i < size; ++i) array.push_back(bytes[i]);
      return array;
    }
  }
}

}  // namespace

Result<std::vector<nlohmann::json>> rows_to_json(sqlite3* db, std::string_view sql, SqlParams params) {
  auto statement = prepare(db, sql, params);
  if (!statement) return std::move(statement).take_error();
  sqlite3_stmt* const row = statement->get();
  // The names are taken once, before the first step, so a bad name fails even a query without rows.
  std::vector<std::string> names;
  const int columns = sqlite3_column_count(row);
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(row, i);
    if (!name) return database_error("out of memory");
    if (!is_valid_utf8(name))
      return database_error(fmt::format("the name of column {} is not valid UTF-8", i));
    names.emplace_back(name);
  }
  std::vector<nlohmann::json> rows;
  for (;;) {
    auto more = step(db, row);
    if (!more) return std::move(more).take_error();
    if (!*more) return rows;
    auto object = nlohmann::json::object();
    for (int i = 0; i < columns; ++i) {
      auto value = column_json(row, i);
      if (!value) return std::move(value).take_error();
      // A later column of the same name replaces the earlier one.
      object[names[static_cast<size_t>(i)]] = std::move(*value);
    }
    rows.push_back(std::move(object));
  }
}

}  // namespace vm
