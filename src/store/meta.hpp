// Single values of the `meta` table, the store's key/value pairs: read as text or as a flag,
// and written.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "store/db_state.hpp"

namespace vm {

// No row and a NULL value both give none. The forms on a connection let a caller that reads
// several values open the file once.
Result<std::optional<std::string>> read_meta_value(const DbState& db, std::string_view key);
Result<std::optional<std::string>> read_meta_value(sqlite3* db, std::string_view key);
// True only for exactly "true" or "1"; a database error reads as false.
bool read_meta_flag(const DbState& db, std::string_view key);
bool read_meta_flag(sqlite3* db, std::string_view key);
// Creates or replaces the `meta` row of the key.
Result<void> write_meta_value(const DbState& db, std::string_view key, std::string_view value);

}  // namespace vm
