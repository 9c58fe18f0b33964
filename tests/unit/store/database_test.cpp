// Opening the database file: creation of a new file, upgrades from versions 0 and 1, files left
// alone at version 2 and above, and the error text of a file that cannot be opened.

#include "store/database.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "store/statement.hpp"
#include "store/store_commands.hpp"
#include "store/transaction.hpp"
#include "store_fixture.hpp"

namespace vm {
namespace {

using Columns = std::vector<std::string>;

// The full files layout at version 2, in declaration order. The comparisons are exact, so order
// counts.
const Columns files_columns = {"file_id",      "file_title",      "file_size",  "file_name", "download_url",
                               "md5_checksum", "sha256_checksum", "first_file", "prod_num",  "user_id",
                               "type",         "download_order",  "status"};
// The full libraries layout at version 2. The last four names are version-2 columns, which
// libraries_v1 drops.
const Columns libraries_columns = {"prod_num",
                                   "prod_name",
                                   "date_purchased",
                                   "thumb",
                                   "serial_no",
                                   "download_code",
                                   "user_id",
                                   "is_update",
                                   "download_state",
                                   "is_installed",
                                   "install_location",
                                   "download_count",
                                   "version_installed",
                                   "version_latest",
                                   "discontinued",
                                   "display_version_installed",
                                   "display_version_latest",
                                   "nicnt_name",
                                   "change_log"};

// The version-1 layout: the tables without the five columns of version 2.
const char* const version_1_tables = R"sql(
CREATE TABLE files (file_id TEXT, file_title TEXT, file_size INTEGER, file_name INTEGER, download_url TEXT,
  md5_checksum TEXT, first_file INTEGER, prod_num NUMERIC, user_id INTEGER, type TEXT, download_order INTEGER,
  status TEXT, PRIMARY KEY(file_id));
CREATE TABLE libraries (prod_num INTEGER, prod_name TEXT, date_purchased INTEGER, thumb TEXT, serial_no TEXT,
  download_code TEXT, user_id INTEGER, is_update INTEGER, download_state TEXT, is_installed INTEGER,
  install_location TEXT, download_count INTEGER, version_installed TEXT, version_latest TEXT,
  discontinued INTEGER, PRIMARY KEY(prod_num));
CREATE TABLE meta (meta_key TEXT NOT NULL, meta_value TEXT, PRIMARY KEY(meta_key));
CREATE TABLE libmeta (id INTEGER PRIMARY KEY AUTOINCREMENT, prod_num INTEGER NOT NULL, meta_key TEXT NOT NULL,
  meta_value TEXT);
)sql";

using DatabaseTest = testing::StoreTest;

TEST_F(DatabaseTest, NewFileGetsEveryTableAndColumnAtVersion2) {
  create();
  EXPECT_EQ(columns("files"), files_columns);
  EXPECT_EQ(columns("libraries"), libraries_columns);
  EXPECT_EQ(columns("meta"), (Columns{"meta_key", "meta_value"}));
  EXPECT_EQ(columns("libmeta"), (Columns{"id", "prod_num", "meta_key", "meta_value"}));
  EXPECT_EQ(user_version(), 2);
  // Declared types decide how SQLite stores a value, so they are part of the layout.
  const auto typed = [&](const std::string& table, const std::string& type) {
    Columns names;
    for (const auto& row :
         rows("SELECT name FROM pragma_table_info('" + table + "') WHERE type = '" + type + "'"))
      names.push_back(row["name"]);
    return names;
  };
  EXPECT_EQ(typed("files", "INTEGER"),
            (Columns{"file_size", "file_name", "first_file", "user_id", "download_order"}));
  EXPECT_EQ(typed("files", "NUMERIC"), (Columns{"prod_num"}));
  EXPECT_EQ(typed("libraries", "INTEGER"), (Columns{"prod_num", "date_purchased", "user_id", "is_update",
                                                    "is_installed", "download_count", "discontinued"}));
  EXPECT_EQ(typed("libmeta", "INTEGER"), (Columns{"id", "prod_num"}));
  // Every column outside sqlite_sequence must be declared TEXT, INTEGER or NUMERIC.
  // sqlite_sequence is left out because SQLite creates its columns without types.
  EXPECT_EQ(
      rows(
          "SELECT count(*) AS n FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = "
          "'table' AND m.name <> 'sqlite_sequence' AND p.type NOT IN ('TEXT', 'INTEGER', 'NUMERIC')")[0]["n"],
      0);
  // Exactly three columns are NOT NULL. The column name is quoted because NOTNULL is an SQLite
  // keyword.
  EXPECT_EQ(
      rows("SELECT m.name || '.' || p.name AS c FROM sqlite_master m, pragma_table_info(m.name) p "
           "WHERE p.\"notnull\" ORDER BY c"),
      nlohmann::json::parse(R"([{"c":"libmeta.meta_key"},{"c":"libmeta.prod_num"},{"c":"meta.meta_key"}])"));
  // Primary keys as declared: libraries' prod_num is the rowid, libmeta's id never reused.
  const auto pk = rows("SELECT name FROM pragma_table_info('files') WHERE pk = 1");
  EXPECT_EQ(pk, nlohmann::json::parse(R"([{"name":"file_id"}])"));
  // SQLite creates sqlite_sequence only when a table uses AUTOINCREMENT, here libmeta.id, so its
  // ids are never reused.
  EXPECT_EQ(rows("SELECT count(*) AS n FROM sqlite_master WHERE name = 'sqlite_sequence'")[0]["n"], 1);
}

TEST_F(DatabaseTest, SecondOpenChangesNothing) {
  create();
  sql("INSERT INTO meta VALUES ('k', 'v')");
  // Opening an existing version-2 file a second time must keep both the rows and the layout.
  create();
  EXPECT_EQ(rows("SELECT meta_value FROM meta")[0]["meta_value"], "v");
  EXPECT_EQ(columns("libraries"), libraries_columns);
}

// One upgrade case. arrange runs after the version-1 tables exist, version_before is written to
// user_version, and the two layouts are ignored when the version does not change.
struct Upgrade {
  const char* name;
  const char* arrange;  // run after the version-1 tables exist
  int64_t version_before;
  Columns files_after;
  Columns libraries_after;
  int64_t version_after;
};

class UpgradeTest : public testing::StoreTest, public ::testing::WithParamInterface<Upgrade> {};

// Appends extra to a copy of base, matching the rule that added columns go at the end of the
// table.
Columns with(Columns base, const Columns& extra) {
  base.insert(base.end(), extra.begin(), extra.end());
  return base;
}

// sha256_checksum is the only files column that version 2 adds, so it is the only one missing from
// the version-1 layout.
const Columns files_v1 = [] {
  Columns c = files_columns;
  std::erase(c, "sha256_checksum");
  return c;
}();
// The version-1 libraries layout ends before the last four version-2 columns.
const Columns libraries_v1(libraries_columns.begin(), libraries_columns.end() - 4);

// In the first case three of the five version-2 columns already exist. The expected layout keeps
// them in the order they were added, followed by the two that are missing.
const Upgrade upgrades[] = {
    {"Version1MissingTwoColumns",
     "ALTER TABLE files ADD COLUMN sha256_checksum TEXT; "
     "ALTER TABLE libraries ADD COLUMN display_version_installed TEXT; "
     "ALTER TABLE libraries ADD COLUMN display_version_latest TEXT;",
     1, with(files_v1, {"sha256_checksum"}),
     with(libraries_v1, {"display_version_installed", "display_version_latest", "nicnt_name", "change_log"}),
     2},
    {"Version1MissingAllFive", "", 1, with(files_v1, {"sha256_checksum"}),
     with(libraries_v1, {"display_version_installed", "display_version_latest", "nicnt_name", "change_log"}),
     2},
    {"Version1WithAllFive",
     "ALTER TABLE files ADD COLUMN sha256_checksum TEXT; "
     "ALTER TABLE libraries ADD COLUMN display_version_installed TEXT; "
     "ALTER TABLE libraries ADD COLUMN display_version_latest TEXT; "
     "ALTER TABLE libraries ADD COLUMN nicnt_name TEXT; ALTER TABLE libraries ADD COLUMN change_log TEXT;",
     1, with(files_v1, {"sha256_checksum"}),
     with(libraries_v1, {"display_version_installed", "display_version_latest", "nicnt_name", "change_log"}),
     2},
    // Version 0 with old tables already there: the batch keeps them, only the five are added.
    {"Version0WithOldTables", "ALTER TABLE libraries DROP COLUMN discontinued;", 0,
     with(files_v1, {"sha256_checksum"}),
     with(Columns(libraries_v1.begin(), libraries_v1.end() - 1),
          {"display_version_installed", "display_version_latest", "nicnt_name", "change_log"}),
     2},
    {"NegativeVersionIsLikeZero", "", -5, with(files_v1, {"sha256_checksum"}),
     with(libraries_v1, {"display_version_installed", "display_version_latest", "nicnt_name", "change_log"}),
     2},
    // Left as found, even with columns missing: no column check runs.
    {"Version3IsUntouched", "", 3, {}, {}, 3},
    {"Version2IsUntouched", "ALTER TABLE libraries DROP COLUMN version_latest;", 2, {}, {}, 2},
};

TEST_P(UpgradeTest, AddsExactlyTheMissingColumnsAtTheEnd) {
  const Upgrade& u = GetParam();
  sql(version_1_tables);
  sql(u.arrange);
  sql("PRAGMA user_version = " + std::to_string(u.version_before));
  const Columns files_before = columns("files");
  const Columns libraries_before = columns("libraries");

  // Opening through open_database is what runs the upgrade. The checks after it read the file
  // through the fixture.
  auto connection = open_database(db.db_path);
  ASSERT_TRUE(connection.ok()) << connection.error();
  // When the version must stay the same, the expected layout is exactly what was there before the
  // open.
  const bool untouched = u.version_after == u.version_before;
  EXPECT_EQ(columns("files"), untouched ? files_before : u.files_after);
  EXPECT_EQ(columns("libraries"), untouched ? libraries_before : u.libraries_after);
  EXPECT_EQ(user_version(), u.version_after);
  // The check holds only when change_log exists; with the column absent the loop runs zero times.
  for (const auto& row : rows("SELECT type FROM pragma_table_info('libraries') WHERE name = 'change_log'"))
    EXPECT_EQ(row["type"], "TEXT");
}

INSTANTIATE_TEST_SUITE_P(Files, UpgradeTest, ::testing::ValuesIn(upgrades),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DatabaseTest, ColumnMissingFromOldTablesStaysMissingAndStatementsNamingItFail) {
  sql(version_1_tables);
  sql("ALTER TABLE libraries DROP COLUMN discontinued");
  // The file is still at version 0, so opening keeps the existing tables, adds only the five
  // columns and never restores discontinued.
  create();
  auto libraries = db_get_libraries(db, 1);
  ASSERT_FALSE(libraries.ok());
  // The SQLite message comes back with the "database error: " prefix, so the missing column stays
  // visible to callers.
  EXPECT_EQ(libraries.error(), "database error: no such column: discontinued");
}

TEST_F(DatabaseTest, FailingCommitRollsBack) {
  create();
  auto writer = open_database(db.db_path);
  ASSERT_TRUE(writer.ok());
  sqlite3_busy_timeout(writer->get(), 0);  // fail at once instead of after the production wait
  sql("INSERT INTO meta VALUES ('k', 'old')");
  // A reader in the middle of its query holds a shared lock, which COMMIT cannot get past.
  const Connection reader = plain();
  Statement reading;
  {
    sqlite3_stmt* raw = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader.get(), "SELECT * FROM meta", -1, &raw, nullptr), SQLITE_OK);
    reading.reset(raw);
    // One step leaves the statement open on a row, and while it is open the reader keeps its
    // shared lock.
    ASSERT_EQ(sqlite3_step(raw), SQLITE_ROW);
  }
  {
    // The transaction lives in this block, so whatever it does on leaving the block has happened
    // before the checks below.
    auto transaction = Transaction::begin(writer->get());
    ASSERT_TRUE(transaction.ok());
    ASSERT_TRUE(execute(writer->get(), "UPDATE meta SET meta_value = 'new'").ok());
    auto committed = transaction->commit();
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error(), "database error: database is locked");
  }
  // Autocommit being on again shows the failed transaction was rolled back, not left open on the
  // writer.
  EXPECT_TRUE(sqlite3_get_autocommit(writer->get()));
  // Finalizing the reading statement releases the shared lock, so the fixture can read and write
  // the file again.
  reading.reset();
  EXPECT_EQ(rows("SELECT meta_value FROM meta"), nlohmann::json::parse(R"([{"meta_value":"old"}])"));
  // Nothing of the failed transaction holds the file: another connection writes at once.
  sql("UPDATE meta SET meta_value = 'later'");
}

TEST_F(DatabaseTest, EnsureColumnComparesNamesExactly) {
  sql("CREATE TABLE t (Name TEXT)");
  auto connection = open_database(db.db_path);
  ASSERT_TRUE(connection.ok());
  ASSERT_TRUE(ensure_column(connection->get(), "t", "extra").ok());
  // The second call finds the column and adds nothing, so the table ends with exactly one "extra".
  ASSERT_TRUE(ensure_column(connection->get(), "t", "extra").ok());
  EXPECT_EQ(columns("t"), (Columns{"Name", "extra"}));
  // "name" is not listed byte for byte, so it is added, which SQLite refuses.
  auto added = ensure_column(connection->get(), "t", "name");
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), "database error: duplicate column name: name");
}

TEST_F(DatabaseTest, FileThatCannotBeOpenedIsADatabaseError) {
  const struct {
    const char* name;
    std::filesystem::path path;
  } cases[] = {
      {"missing folder", dir / "no-such-folder" / "vldx.db"},
      {"a folder", dir.path()},
      {"not UTF-8", dir / "bad\xff.db"},
  };
  for (const auto& c : cases) {
    auto connection = open_database(c.path);
    ASSERT_FALSE(connection.ok()) << c.name;
    // Only the prefix is checked, because SQLite's own text differs from case to case.
    EXPECT_TRUE(connection.error().starts_with("database error: ")) << connection.error();
  }
}

TEST_F(DatabaseTest, FileThatIsNotADatabaseIsADatabaseError) {
  // 4096 bytes of 'x' lack the SQLite file header, so SQLite rejects the file rather than treating
  // it as empty.
  testing::write_file(db.db_path, std::string(4096, 'x'));
  auto connection = open_database(db.db_path);
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.error(), "database error: file is not a database");
}

TEST_F(DatabaseTest, WaitsForAnotherConnectionsWriteLock) {
  create();
  auto holder = open_database(db.db_path);
  ASSERT_TRUE(holder.ok());
  // BEGIN IMMEDIATE takes the write lock at once, so the holder owns it until the COMMIT in the
  // thread.
  ASSERT_EQ(sqlite3_exec(holder->get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([&] {
    // The writer below is already waiting when the lock is released after 200 ms, so its insert
    // only succeeds if open_database set a busy timeout of at least that long.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sqlite3_exec(holder->get(), "COMMIT", nullptr, nullptr, nullptr);
  });
  auto writer = open_database(db.db_path);
  ASSERT_TRUE(writer.ok());
  // Without the busy timeout this write would fail at once with "database is locked".
  EXPECT_EQ(sqlite3_exec(writer->get(), "INSERT INTO meta VALUES ('k', 'v')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The thread uses holder, so it must finish before holder goes out of scope.
  release.join();
}

}  // namespace
}  // namespace vm
