// A library is inserted if missing (INSERT OR IGNORE) and then updated, so both cases run the same
// two statements; files are inserted first, then updated with the status, in one transaction.

#include "store/upserts.hpp"

#include <algorithm>
#include <utility>

#include "store/statement.hpp"
#include "store/transaction.hpp"

namespace vm {
namespace {

Result<void> upsert_library(sqlite3* db, int64_t user_id, const LibraryInput& l) {
  // If prod_num is already stored, the insert is ignored and the UPDATE overwrites the row.
  // Otherwise the UPDATE writes the values just inserted again. In both cases, columns outside
  // these statements keep their stored values, such as is_installed, install_location and
  // download_state.
  auto inserted =
      execute(db,
              "INSERT OR IGNORE INTO libraries ( prod_num, prod_name, date_purchased, thumb, serial_no, "
              "download_code, user_id, version_latest, discontinued, display_version_latest, nicnt_name, "
              "change_log ) VALUES (?, ?, ?, '', ?, ?, ?, ?, ?, ?, ?, ?)",
              {l.prod_num, l.prod_name, l.date, l.serial_no, l.download_code, user_id, l.prod_version,
               l.discontinued, l.display_version, l.nicnt_name, l.change_log});
  if (!inserted) return inserted;
  // thumb is reset to an empty string on every upsert, not only on insert.
  return execute(
      db,
      "UPDATE libraries SET prod_name = ?, date_purchased = ?, thumb = '', serial_no = ?, "
      "download_code = ?, user_id = ?, version_latest = ?, discontinued = ?, display_version_latest = ?, "
      "nicnt_name = ?, change_log = ? WHERE prod_num = ?",
      {l.prod_name, l.date, l.serial_no, l.download_code, user_id, l.prod_version, l.discontinued,
       l.display_version, l.nicnt_name, l.change_log, l.prod_num});
}

Result<void> insert_file(sqlite3* db, int64_t user_id, const FileInput& f) {
  // A file_id already stored is ignored, which keeps that row's status. Only new rows start as
  // "DOWNLOADING".
  return execute(
      db,
      "INSERT OR IGNORE INTO files ( file_id, file_title, file_size, download_url, md5_checksum, "
      "sha256_checksum, first_file, prod_num, user_id, type, status ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?)",
      {f.file_id, f.file_title, f.filesize, f.download_url, f.md5_checksum, f.sha256_checksum, f.first_file,
       f.product_id, user_id, f.type, "DOWNLOADING"});
}

Result<void> update_file(sqlite3* db, const FileInput& f, const std::optional<std::string>& status) {
  // Without a status the column is left out, so each row keeps the status it had.
  if (!status)
    return execute(db,
                   "UPDATE files SET file_title = ?, file_size = ?, download_url = ?, md5_checksum = ?, "
                   "sha256_checksum = ?, first_file = ?, type = ? WHERE file_id = ?",
                   {f.file_title, f.filesize, f.download_url, f.md5_checksum, f.sha256_checksum, f.first_file,
                    f.type, f.file_id});
  return execute(db,
                 "UPDATE files SET file_title = ?, file_size = ?, download_url = ?, md5_checksum = ?, "
                 "sha256_checksum = ?, first_file = ?, type = ?, status = ? WHERE file_id = ?",
                 {f.file_title, f.filesize, f.download_url, f.md5_checksum, f.sha256_checksum, f.first_file,
                  f.type, *status, f.file_id});
}

// The libraries of the records, each once, in the order of first appearance.
std::vector<int64_t> libraries_of(const std::vector<FileInput>& files) {
  // For example, product ids 7, 3, 7 give [7, 3]. The linear search is enough for the small lists
  // one call brings.
  std::vector<int64_t> libraries;
  for (const FileInput& f : files) {
    if (std::find(libraries.begin(), libraries.end(), f.product_id) == libraries.end())
      libraries.push_back(f.product_id);
  }
  return libraries;
}

Result<void> store_libraries(sqlite3* db, int64_t user_id, const std::vector<LibraryInput>& libs) {
  for (const LibraryInput& library : libs) {
    // The first failure stops the loop, and the caller's transaction rolls back the libraries
    // already written.
    if (auto stored = upsert_library(db, user_id, library); !stored) return stored;
  }
  return {};
}

Result<void> store_files(sqlite3* db, int64_t user_id, const std::vector<FileInput>& files,
                         const std::optional<std::string>& lib_status, bool update_only) {
  // With update_only, nothing is inserted, so records whose file_id is not stored change nothing.
  if (!update_only) {
    for (const FileInput& file : files) {
      if (auto stored = insert_file(db, user_id, file); !stored) return stored;
    }
  }
  // This pass also covers rows just inserted, so a given status replaces their "DOWNLOADING".
  for (const FileInput& file : files) {
    if (auto stored = update_file(db, file, lib_status); !stored) return stored;
  }
  if (!lib_status) return {};
  // Each library named by the records is marked once, with the same status as its files.
  for (const int64_t prod_num : libraries_of(files)) {
    auto marked =
        execute(db, "UPDATE libraries SET download_state = ? where prod_num = ?", {*lib_status, prod_num});
    if (!marked) return marked;
  }
  return {};
}

}  // namespace

Result<int64_t> db_upsert_libraries(const DbState& db, int64_t user_id, std::vector<LibraryInput> libs) {
  auto stored = write_in_transaction(db, [&](sqlite3* c) { return store_libraries(c, user_id, libs); });
  if (!stored) return std::move(stored).take_error();
  // This counts the records given, duplicates included, not the rows that changed.
  return static_cast<int64_t>(libs.size());
}

Result<int64_t> db_upsert_files(const DbState& db, int64_t user_id, std::vector<FileInput> files,
                                std::optional<std::string> lib_status, std::optional<bool> update_only) {
  // Clearing an empty status skips both the status column and the libraries' download_state.
  if (lib_status && lib_status->empty()) lib_status.reset();
  auto stored = write_in_transaction(db, [&](sqlite3* c) {
    // An absent update_only counts as false, so missing files are inserted.
    return store_files(c, user_id, files, lib_status, update_only.value_or(false));
  });
  if (!stored) return std::move(stored).take_error();
  return static_cast<int64_t>(files.size());
}

}  // namespace vm
