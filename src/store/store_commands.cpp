// The reads go through the JSON row writer and answer the first row or null, or every row; the
// per-library write looks its row up first, since `libmeta` has no unique key to replace on.

#include "store/store_commands.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "store/database.hpp"
#include "store/meta.hpp"
#include "store/rows_to_json.hpp"
#include "store/statement.hpp"
#include "store/transaction.hpp"

namespace vm {
namespace {

// Every libraries column except user_id and is_update. Row objects are sorted maps, so this order
// does not change the JSON.
constexpr std::string_view library_columns =
    "prod_num, prod_name, thumb, serial_no, download_code, download_state, is_installed, install_location, "
    "download_count, version_installed, version_latest, discontinued, date_purchased, "
    "display_version_installed, display_version_latest, nicnt_name, change_log";

// No row gives JSON null, and rows after the first are dropped; a failed read passes its error on
// unchanged.
Result<nlohmann::json> first_row(Result<std::vector<nlohmann::json>> rows) {
  if (!rows) return std::move(rows).take_error();
  if (rows->empty()) return nlohmann::json(nullptr);
  return std::move(rows->front());
}

// No rows gives an empty JSON array, not null.
Result<nlohmann::json> row_array(Result<std::vector<nlohmann::json>> rows) {
  if (!rows) return std::move(rows).take_error();
  return nlohmann::json(std::move(*rows));
}

}  // namespace

Result<nlohmann::json> db_get_meta(const DbState& db, std::string meta_key) {
  auto connection = open_database(db.db_path);
  if (!connection) return std::move(connection).take_error();
  // meta_key is the primary key of meta, so at most one row can match.
  return first_row(rows_to_json(connection->get(), "SELECT meta_key, meta_value FROM meta WHERE meta_key = ?",
                                {meta_key}));
}

Result<void> db_set_meta(const DbState& db, std::string meta_key, std::string meta_value) {
  return write_meta_value(db, meta_key, meta_value);
}

Result<nlohmann::json> db_get_libmeta(const DbState& db, int64_t prod_num, std::string meta_key) {
  auto connection = open_database(db.db_path);
  if (!connection) return std::move(connection).take_error();
  // libmeta has no unique key on library and key, so several rows can match. Without ORDER BY,
  // SQLite decides which one comes first.
  return first_row(
      rows_to_json(connection->get(),
                   "SELECT id, prod_num, meta_key, meta_value FROM libmeta WHERE meta_key = ? AND "
                   "prod_num = ?",
                   {meta_key, prod_num}));
}

Result<void> db_set_libmeta(const DbState& db, int64_t prod_num, std::string meta_key,
                            std::string meta_value) {
  // The lookup and the write share one transaction, so a failure leaves libmeta as it was.
  return write_in_transaction(db, [&](sqlite3* c) -> Result<void> {
    auto existing =
        query_first<int64_t>(c, "SELECT id FROM libmeta WHERE prod_num = ? AND meta_key = ?",
                             {prod_num, meta_key}, [](sqlite3_stmt*) { return Result<int64_t>(0); });
    if (!existing) return std::move(existing).take_error();
    if (existing->has_value())
      return execute(c, "UPDATE libmeta SET meta_value = ? WHERE prod_num = ? AND meta_key = ?",
                     {meta_value, prod_num, meta_key});
    return execute(c, "INSERT INTO libmeta ( prod_num, meta_key, meta_value ) VALUES (?, ?, ?)",
                   {prod_num, meta_key, meta_value});
  });
}

Result<nlohmann::json> db_get_files(const DbState& db, int64_t prod_num, int64_t user_id) {
  auto connection = open_database(db.db_path);
  if (!connection) return std::move(connection).take_error();
  // SELECT * gives every files column, including file_name and download_order, which the upserts
  // never set.
  return row_array(rows_to_json(connection->get(), "SELECT * FROM files WHERE prod_num = ? and user_id = ?",
                                {prod_num, user_id}));
}

Result<nlohmann::json> db_get_libraries(const DbState& db, int64_t user_id) {
  auto connection = open_database(db.db_path);
  if (!connection) return std::move(connection).take_error();
  // Only the constant column list is spliced into the text; user_id is still bound as a parameter.
  // In DESC order, rows with a NULL date_purchased come last.
  const auto query =
      fmt::format("SELECT {} from libraries WHERE user_id = ? ORDER BY date_purchased DESC", library_columns);
  return row_array(rows_to_json(connection->get(), query, {user_id}));
}

}  // namespace vm
