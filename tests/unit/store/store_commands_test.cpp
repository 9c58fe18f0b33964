// The JSON row writer and the general store commands: key order of row objects, conversion by
// storage class, the meta and libmeta settings, and the file and library lists.

#include "store/store_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/rows_to_json.hpp"
#include "store_fixture.hpp"

namespace vm {
namespace {

using nlohmann::json;
using StoreCommandsTest = testing::StoreTest;

// Keys are sorted byte-wise, so "Beta" comes before "alpha". Two columns named dup keep the last
// value, 2. A bound int64 minimum survives exactly. ±9e999 overflows to infinity and comes out as
// null. Blobs become arrays of byte values, with an empty blob as [].
TEST_F(StoreCommandsTest, RowObjectsConvertEachStorageClassAndSortKeys) {
  create();
  auto connection = open_database(db.db_path);
  ASSERT_TRUE(connection.ok());
  auto rows = rows_to_json(connection->get(),
                           "SELECT ? AS zeta, 2.5 AS Beta, 9e999 AS inf, -9e999 AS ninf, x'01ff' AS blob, "
                           "x'' AS empty_blob, NULL AS nil, 'é' AS alpha, 1 AS dup, 2 AS dup",
                           {int64_t{-9223372036854775807 - 1}});
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  const json& row = rows->front();
  EXPECT_EQ(row.dump(),
            R"({"Beta":2.5,"alpha":"é","blob":[1,255],"dup":2,"empty_blob":[],"inf":null,"nil":null,)"
            R"("ninf":null,"zeta":-9223372036854775808})");
}

// One bad row fails the whole result even after a good row has been read, so no partial list is
// returned.
TEST_F(StoreCommandsTest, RowReaderRefusesInvalidTextAndWrongParameterCount) {
  create();
  auto connection = open_database(db.db_path);
  ASSERT_TRUE(connection.ok());
  auto bad_text =
      rows_to_json(connection->get(), "SELECT 'ok' AS a UNION ALL SELECT CAST(x'61ff' AS TEXT)", {});
  ASSERT_FALSE(bad_text.ok());
  EXPECT_TRUE(bad_text.error().starts_with("database error: ")) << bad_text.error();

  // A missing parameter is an error rather than a NULL binding.
  auto too_few = rows_to_json(connection->get(), "SELECT ? AS a, ? AS b", {int64_t{1}});
  ASSERT_FALSE(too_few.ok());
  EXPECT_TRUE(too_few.error().starts_with("database error: ")) << too_few.error();

  // Column names are taken before the first step: a bad one fails even a query without rows.
  auto bad_name = rows_to_json(connection->get(), "SELECT 1 AS \"a\xff\" WHERE 0", {});
  ASSERT_FALSE(bad_name.ok());
  EXPECT_TRUE(bad_name.error().starts_with("database error: ")) << bad_name.error();

  // The SQLite message is passed through after the "database error: " prefix.
  auto bad_sql = rows_to_json(connection->get(), "SELECT nope FROM meta", {});
  ASSERT_FALSE(bad_sql.ok());
  EXPECT_EQ(bad_sql.error(), "database error: no such column: nope");
}

// A key that was never set answers null, not an error. The second set replaces the value in place,
// so the table keeps one row.
TEST_F(StoreCommandsTest, MetaIsNullUntilSetAndASecondSetReplaces) {
  auto missing = db_get_meta(db, "theme");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->is_null());

  ASSERT_TRUE(db_set_meta(db, "theme", "dark").ok());
  ASSERT_TRUE(db_set_meta(db, "theme", "light").ok());
  auto stored = db_get_meta(db, "theme");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->dump(), R"({"meta_key":"theme","meta_value":"light"})");
  EXPECT_EQ(rows("SELECT count(*) AS n FROM meta")[0]["n"], 1);
}

// Rows are keyed by product and key. The second set for product 7 updates row id 1 instead of
// adding a row. Product 8 gets its own row, which makes two.
TEST_F(StoreCommandsTest, LibmetaInsertsOnceThenUpdatesThatRow) {
  EXPECT_TRUE(db_get_libmeta(db, 7, "rating")->is_null());
  ASSERT_TRUE(db_set_libmeta(db, 7, "rating", "3").ok());
  ASSERT_TRUE(db_set_libmeta(db, 7, "rating", "5").ok());
  ASSERT_TRUE(db_set_libmeta(db, 8, "rating", "1").ok());

  auto row = db_get_libmeta(db, 7, "rating");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->dump(), R"({"id":1,"meta_key":"rating","meta_value":"5","prod_num":7})");
  EXPECT_EQ(rows("SELECT count(*) AS n FROM libmeta")[0]["n"], 2);
}

// create() builds the schema before the trigger is attached. The trigger refuses any update, so
// the second set for an existing row fails.
TEST_F(StoreCommandsTest, LibmetaFailureRollsBack) {
  create();
  ASSERT_TRUE(db_set_libmeta(db, 7, "rating", "3").ok());
  // The update fails after the look-up has run inside the transaction.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON libmeta BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = db_set_libmeta(db, 7, "rating", "5");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "database error: refused");
  EXPECT_EQ(rows("SELECT meta_value FROM libmeta"), json::parse(R"([{"meta_value":"3"}])"));
  // The connection was left without an open transaction: a later write goes through.
  ASSERT_TRUE(db_set_libmeta(db, 9, "rating", "1").ok());
}

// Both the product and the account must match. File b shares product 7 but belongs to account 2,
// so it is left out. Every column is present, with nulls included.
TEST_F(StoreCommandsTest, FilesAreListedPerLibraryAndAccountWithEveryColumn) {
  create();
  sql("INSERT INTO files (file_id, prod_num, user_id, file_size, status) VALUES "
      "('a', 7, 1, 10, 'DOWNLOADING'), ('b', 7, 2, 20, NULL), ('c', 8, 1, 30, NULL)");
  auto own = db_get_files(db, 7, 1);
  ASSERT_TRUE(own.ok());
  ASSERT_EQ(own->size(), 1u);
  const json& file = (*own)[0];
  EXPECT_EQ(file.size(), 13u);
  EXPECT_EQ(file["file_id"], "a");
  EXPECT_EQ(file["file_size"], 10);
  EXPECT_EQ(file["status"], "DOWNLOADING");
  EXPECT_TRUE(file["file_name"].is_null());
  EXPECT_TRUE(file.contains("sha256_checksum"));

  // No matching row answers an empty array, not null.
  auto other_account = db_get_files(db, 8, 2);
  ASSERT_TRUE(other_account.ok());
  EXPECT_EQ(*other_account, json::array());
}

// Only the account's rows are listed, ordered by purchase date with the newest first and the row
// without a date last. user_id and is_update are dropped. The remaining 17 keys are sorted, from
// change_log to version_latest.
TEST_F(StoreCommandsTest, LibrariesOfTheAccountNewestFirstWithoutUserColumns) {
  create();
  sql("INSERT INTO libraries (prod_num, prod_name, date_purchased, user_id, is_update) VALUES "
      "(1, 'old', 100, 5, 1), (2, 'undated', NULL, 5, 0), (3, 'new', 300, 5, 0), (4, 'other', 200, 6, 0)");
  auto libraries = db_get_libraries(db, 5);
  ASSERT_TRUE(libraries.ok());
  ASSERT_EQ(libraries->size(), 3u);
  EXPECT_EQ((*libraries)[0]["prod_name"], "new");
  EXPECT_EQ((*libraries)[1]["prod_name"], "old");
  EXPECT_EQ((*libraries)[2]["prod_name"], "undated");
  const json& first = (*libraries)[0];
  EXPECT_EQ(first.size(), 17u);
  EXPECT_EQ(first.begin().key(), "change_log");
  EXPECT_EQ((--first.end()).key(), "version_latest");
  EXPECT_FALSE(first.contains("user_id"));
  EXPECT_FALSE(first.contains("is_update"));
}

// The parent folder does not exist, so opening fails and every command reports the database error
// prefix.
TEST_F(StoreCommandsTest, CommandsAnswerTheOpenFailure) {
  const DbState nowhere{dir / "missing" / "vldx.db"};
  const auto expect_db_error = [](const std::string& error) {
    EXPECT_TRUE(error.starts_with("database error: ")) << error;
  };
  expect_db_error(db_get_meta(nowhere, "k").error());
  expect_db_error(db_set_meta(nowhere, "k", "v").error());
  expect_db_error(db_get_libmeta(nowhere, 1, "k").error());
  expect_db_error(db_set_libmeta(nowhere, 1, "k", "v").error());
  expect_db_error(db_get_files(nowhere, 1, 1).error());
  expect_db_error(db_get_libraries(nowhere, 1).error());
}

// A stored value that is not valid UTF-8 in one row fails the whole list.
TEST_F(StoreCommandsTest, StoredInvalidTextFailsTheWholeRead) {
  create();
  sql("INSERT INTO libraries (prod_num, prod_name, user_id, date_purchased) VALUES "
      "(1, 'fine', 5, 2), (2, CAST(x'ff' AS TEXT), 5, 1)");
  auto libraries = db_get_libraries(db, 5);
  ASSERT_FALSE(libraries.ok());
  EXPECT_TRUE(libraries.error().starts_with("database error: ")) << libraries.error();
}

}  // namespace
}  // namespace vm
