// Query results as JSON row objects: one member per result column, keys in ascending byte order
// (a sorted map), values converted by storage class.
#pragma once

#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "store/statement.hpp"

namespace vm {

// Runs `sql` with `params` to its end and answers every row, in the order the query yields them.
// A TEXT value or a column name that is not valid UTF-8 fails the whole read.
Result<std::vector<nlohmann::json>> rows_to_json(sqlite3* db, std::string_view sql, SqlParams params);

}  // namespace vm
