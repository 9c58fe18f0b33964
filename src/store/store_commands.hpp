// The web interface's general store commands: its own key-value settings, per-library settings,
// and the stored files and libraries as row objects.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/result.hpp"
#include "store/db_state.hpp"

namespace vm {

// The `meta` row of the key, or null.
Result<nlohmann::json> db_get_meta(const DbState& db, std::string meta_key);
Result<void> db_set_meta(const DbState& db, std::string meta_key, std::string meta_value);

// The first `libmeta` row of the library and key, or null.
Result<nlohmann::json> db_get_libmeta(const DbState& db, int64_t prod_num, std::string meta_key);
Result<void> db_set_libmeta(const DbState& db, int64_t prod_num, std::string meta_key,
                            std::string meta_value);

// Arrays of row objects.
Result<nlohmann::json> db_get_files(const DbState& db, int64_t prod_num, int64_t user_id);
Result<nlohmann::json> db_get_libraries(const DbState& db, int64_t user_id);

}  // namespace vm
