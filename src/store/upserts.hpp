// Storing the page's library and file records: missing rows are inserted, existing rows updated,
// all records of one call in one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/db_state.hpp"
#include "store/file_input.hpp"
#include "store/library_input.hpp"

namespace vm {

// Answers the number of records given.
Result<int64_t> db_upsert_libraries(const DbState& db, int64_t user_id, std::vector<LibraryInput> libs);

// Answers the number of records given. An empty `lib_status` counts as absent.
Result<int64_t> db_upsert_files(const DbState& db, int64_t user_id, std::vector<FileInput> files,
                                std::optional<std::string> lib_status, std::optional<bool> update_only);

}  // namespace vm
