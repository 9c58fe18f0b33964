// Each operation is one statement on a connection of its own (`execute_once`), or a query whose
// rows are mapped column by column, stopping at the first column that does not read.

#include "store/pipeline_statements.hpp"

#include <utility>

#include "store/database.hpp"
#include "store/statement.hpp"

namespace vm {
namespace {

// Fills `out` from the column, or keeps the first failure in `error`.
template <typename T>
void read_column(Result<T> value, T& out, std::optional<Error>& error) {
  // The column reads are arguments, so all of them still run after a failure. Only the storing
  // stops, which keeps the first error and leaves later fields at their defaults.
  if (error) return;
  if (value)
    out = std::move(*value);
  else
    error = std::move(value).take_error();
}

// Positions 0 to 8 follow the SELECT in load_library_files, so changing that column list means
// changing these indices. file_id is the one column read as required text, so a NULL there fails
// the whole row.
Result<FileRow> map_file_row(sqlite3_stmt* row) {
  FileRow file;
  std::optional<Error> error;
  read_column(column_text(row, 0), file.file_id, error);
  read_column(column_optional_text(row, 1), file.file_title, error);
  read_column(column_optional_integer(row, 2), file.file_size, error);
  read_column(column_optional_text(row, 3), file.download_url, error);
  read_column(column_optional_text(row, 4), file.md5_checksum, error);
  read_column(column_optional_text(row, 5), file.sha256_checksum, error);
  read_column(column_optional_integer(row, 6), file.first_file, error);
  read_column(column_optional_text(row, 7), file.type, error);
  read_column(column_optional_text(row, 8), file.status, error);
  if (error) return std::move(*error);
  return file;
}

// Positions 0 to 8 follow the SELECT in load_library_row. The name goes through an optional so
// that a NULL reads without failing.
Result<LibraryRow> map_library_row(sqlite3_stmt* row) {
  LibraryRow library;
  std::optional<Error> error;
  std::optional<std::string> name;
  read_column(column_integer(row, 0), library.prod_num, error);
  read_column(column_optional_text(row, 1), name, error);
  read_column(column_optional_text(row, 2), library.install_location, error);
  read_column(column_optional_integer(row, 3), library.is_update, error);
  read_column(column_optional_text(row, 4), library.version_latest, error);
  read_column(column_optional_text(row, 5), library.display_version_latest, error);
  read_column(column_optional_text(row, 6), library.version_installed, error);
  read_column(column_optional_text(row, 7), library.display_version_installed, error);
  read_column(column_optional_text(row, 8), library.download_state, error);
  if (error) return std::move(*error);
  // This is reached only when every column read, so a failed row never returns a partly filled
  // record.
  library.prod_name = name.value_or("");
  return library;
}

// One statement on a connection of its own.
}  // namespace

// `download_order IS NULL` sorts as 0 for rows with an order and 1 for rows without. For example,
// orders 2, NULL and 1 come out as 1, 2, NULL. Rows with equal orders, or with no order, fall back
// to rowid, which is their insertion order.
Result<std::vector<FileRow>> load_library_files(const DbState& db, int64_t prod_num) {
  auto connection = open_database(db.db_path);
  if (!connection) return std::move(connection).take_error();
  return query_all<FileRow>(
      connection->get(),
      "SELECT file_id, file_title, file_size, download_url, md5_checksum, sha256_checksum, "
      "first_file, type, status FROM files WHERE prod_num = ? ORDER BY download_order IS NULL, "
      "download_order, rowid",
      {prod_num}, &map_file_row);
}

// A row whose columns do not map fails the whole result; it is not treated as a missing row.
Result<std::optional<LibraryRow>> load_library_row(const DbState& db, int64_t prod_num) {
  auto connection = open_database(db.db_path);
  if (!connection) return std::move(connection).take_error();
  return query_first<LibraryRow>(connection->get(),
                                 "SELECT prod_num, prod_name, install_location, is_update, version_latest, "
                                 "display_version_latest, version_installed, display_version_installed, "
                                 "download_state FROM libraries WHERE prod_num = ?",
                                 {prod_num}, &map_library_row);
}

// Every row with this file_id is updated, whichever library or account it belongs to.
Result<void> db_set_file_status(const DbState& db, std::string file_id, std::string status) {
  return execute_once(db, "UPDATE files SET status = ? where file_id = ?", {status, file_id});
}

Result<void> db_set_library_install_location(const DbState& db, int64_t prod_num,
                                             std::string install_location) {
  return execute_once(db, "UPDATE libraries SET install_location = ? WHERE prod_num = ?",
                      {install_location, prod_num});
}

// NULLIF turns an empty string into NULL so that COALESCE falls back to the stored latest value.
// For example, version "" with version_latest "1.2" stores "1.2", and version "1.3" stores "1.3".
// When the latest value is NULL as well, NULL is stored. Setting download_state to 'INSTALLED' is
// what makes load_pending_libraries skip this library.
Result<void> mark_library_installed(const DbState& db, int64_t prod_num, std::string_view folder,
                                    std::string_view version, std::string_view display_version) {
  return execute_once(
      db,
      "UPDATE libraries SET install_location = ?, is_installed = 'INSTALLED', download_state = "
      "'INSTALLED', version_installed = COALESCE(NULLIF(?, ''), version_latest), "
      "display_version_installed = COALESCE(NULLIF(?, ''), display_version_latest) WHERE prod_num = ?",
      {folder, version, display_version, prod_num});
}

// load_pending_libraries reads this column: 'EXTRACTING' queues the library for a resume, and
// 'INSTALLED' keeps it out.
Result<void> save_download_state(const DbState& db, int64_t prod_num, std::string_view state) {
  return execute_once(db, "UPDATE libraries SET download_state = ? WHERE prod_num = ?", {state, prod_num});
}

Result<int64_t> delete_library_files(const DbState& db, int64_t prod_num) {
  auto connection = open_database(db.db_path);
  if (!connection) return std::move(connection).take_error();
  // The count is taken on the same connection right after the DELETE, so sqlite3_changes64 reports
  // the rows this statement removed.
  if (auto deleted = execute(connection->get(), "DELETE FROM files WHERE prod_num = ?", {prod_num}); !deleted)
    return std::move(deleted).take_error();
  return int64_t{sqlite3_changes64(connection->get())};
}

Result<int64_t> map_pending_row(sqlite3_stmt* row) { return column_integer(row, 0); }

// An installed library has nothing left to do, though its manual keeps a downloaded status on a
// first-file row: without the last clause every resume would install it again. Storing new files
// gives the library another state, so an update is still found.
Result<std::vector<int64_t>> load_pending_libraries(const DbState& db, int64_t user_id) {
  auto connection = open_database(db.db_path);
  if (!connection) return std::move(connection).take_error();
  // The parentheses put user_id and the INSTALLED exclusion on every branch of the OR. queued_at
  // is used only for sorting; the mapper reads column 0 alone. For example, matching rows of
  // library 7 at rowids 5 and 9 and of library 3 at rowid 6 give [7, 3]. Under the EXTRACTING
  // branch, every file row of that library matches whatever its status is.
  return query_all<int64_t>(
      connection->get(),
      "SELECT prod_num, MIN(rowid) AS queued_at FROM files"
      " WHERE (status IN ('DOWNLOADING', 'UPDATING', 'UNPACKING-FAILED')"
      "        OR (status IN ('DOWNLOADED-VERIFIED', 'DOWNLOADED-UNVERIFIED') AND first_file = 1)"
      "        OR prod_num IN (SELECT prod_num FROM libraries WHERE download_state = 'EXTRACTING'))"
      "   AND user_id = ?"
      "   AND prod_num NOT IN (SELECT prod_num FROM libraries WHERE download_state = 'INSTALLED')"
      " GROUP BY prod_num ORDER BY queued_at",
      {user_id}, &map_pending_row);
}

}  // namespace vm
