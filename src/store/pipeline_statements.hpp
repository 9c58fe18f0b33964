// The store operations of the download pipeline: a library's row and file rows, file statuses,
// library stages and installation. Each opens its own connection,
// unless it is handed one.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "store/db_state.hpp"

namespace vm {

struct FileRow {
  std::string file_id;
  std::optional<std::string> file_title;
  std::optional<int64_t> file_size;
  std::optional<std::string> download_url;
  std::optional<std::string> md5_checksum;
  std::optional<std::string> sha256_checksum;
  std::optional<int64_t> first_file;
  std::optional<std::string> type;
  std::optional<std::string> status;
};

struct LibraryRow {
  int64_t prod_num = 0;
  std::string prod_name;  // empty when the column is NULL
  std::optional<std::string> install_location;
  std::optional<int64_t> is_update;
  std::optional<std::string> version_latest;
  std::optional<std::string> display_version_latest;
  std::optional<std::string> version_installed;
  std::optional<std::string> display_version_installed;
  std::optional<std::string> download_state;
};

// Every file row of the library, whatever account stored it, in download order, then insertion
// order.
Result<std::vector<FileRow>> load_library_files(const DbState& db, int64_t prod_num);

// None when the library has no row.
Result<std::optional<LibraryRow>> load_library_row(const DbState& db, int64_t prod_num);

// The updates succeed whether or not a row matched. The first two are also commands.
Result<void> db_set_file_status(const DbState& db, std::string file_id, std::string status);
Result<void> db_set_library_install_location(const DbState& db, int64_t prod_num,
                                             std::string install_location);
// An empty version or display version takes the library's latest one.
Result<void> mark_library_installed(const DbState& db, int64_t prod_num, std::string_view folder,
                                    std::string_view version, std::string_view display_version);
Result<void> save_download_state(const DbState& db, int64_t prod_num, std::string_view state);
// Deletes the library's file rows of every account; answers how many went.
Result<int64_t> delete_library_files(const DbState& db, int64_t prod_num);

// The account's libraries with unfinished work, in the order in which the first of their
// matching file rows was stored: a file still to be downloaded (for a new download or an update),
// a file whose unpacking failed, a downloaded first volume, or any file of a library whose row
// was left at "EXTRACTING" (stopped or cut off after its last archive was unpacked).
Result<std::vector<int64_t>> load_pending_libraries(const DbState& db, int64_t user_id);

// The library number in the first column of a pending-downloads row; a NULL or non-integer
// value fails with "database error: {}".
Result<int64_t> map_pending_row(sqlite3_stmt* row);

}  // namespace vm
