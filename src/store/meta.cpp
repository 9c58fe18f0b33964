// Each value lives in one row keyed by `meta_key`; a write replaces the row whole, so a key
// never holds two values.

#include "store/meta.hpp"

#include <utility>

#include "store/database.hpp"
#include "store/statement.hpp"

namespace vm {
namespace {

// The read must succeed and hold a value before the text is compared, so the comparison never
// reaches an error or an empty optional.
bool is_set_flag(const Result<std::optional<std::string>>& value) {
  return value && value->has_value() && (**value == "true" || **value == "1");
}

}  // namespace

// The connection lives only for this call. Opening it also runs the schema upgrade, so even a read
// can create the tables or upgrade the file.
Result<std::optional<std::string>> read_meta_value(const DbState& db, std::string_view key) {
  auto connection = open_database(db.db_path);
  if (!connection) return std::move(connection).take_error();
  return read_meta_value(connection->get(), key);
}

// query_first gives an outer optional, which is empty when no row matched, around the column's own
// optional, which is empty for NULL; the function folds both empty cases into one.
Result<std::optional<std::string>> read_meta_value(sqlite3* db, std::string_view key) {
  auto row =
      query_first<std::optional<std::string>>(db, "SELECT meta_value FROM meta WHERE meta_key = ?", {key},
                                              [](sqlite3_stmt* r) { return column_optional_text(r, 0); });
  if (!row) return std::move(row).take_error();
  if (!row->has_value()) return std::optional<std::string>{};
  return std::move(**row);
}

bool read_meta_flag(const DbState& db, std::string_view key) { return is_set_flag(read_meta_value(db, key)); }

bool read_meta_flag(sqlite3* db, std::string_view key) { return is_set_flag(read_meta_value(db, key)); }

Result<void> write_meta_value(const DbState& db, std::string_view key, std::string_view value) {
  return execute_once(db, "INSERT OR REPLACE INTO meta ( meta_key, meta_value ) VALUES (?, ?)", {key, value});
}

}  // namespace vm
