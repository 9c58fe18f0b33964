// The download pipeline's statements: file rows in download order, the library row, strict
// conversion of column values, the updates, and metadata values and flags.

#include "store/pipeline_statements.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/meta.hpp"
#include "store/statement.hpp"
#include "store/store_commands.hpp"
#include "store_fixture.hpp"

namespace vm {
namespace {

using nlohmann::json;
using PipelineStatementsTest = testing::StoreTest;

// Collects the file_ids in the order the load returned them.
std::vector<std::string> ids(const std::vector<FileRow>& files) {
  std::vector<std::string> out;
  for (const FileRow& f : files) out.push_back(f.file_id);
  return out;
}

TEST_F(PipelineStatementsTest, FilesComeInDownloadOrderThenInsertionOrderWhoeverStoredThem) {
  create();
  // B, A and C have no download_order, so they come back in insertion order. X belongs to library
  // 6, and the differing user_id values show that rows of any user are loaded.
  sql("INSERT INTO files (file_id, prod_num, user_id, file_size, first_file, status) VALUES "
      "('B', 5, 1, 100, 1, 'DOWNLOADING'), ('A', 5, 2, NULL, NULL, NULL), ('C', 5, 1, 3, 0, NULL), "
      "('X', 6, 1, 1, 0, NULL)");
  auto files = load_library_files(db, 5);
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ(ids(*files), (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(files->at(0).file_size, 100);
  EXPECT_EQ(files->at(0).first_file, 1);
  EXPECT_EQ(files->at(0).status, "DOWNLOADING");
  // A NULL column is read as nullopt, not as zero.
  EXPECT_EQ(files->at(1).file_size, std::nullopt);

  sql("UPDATE files SET download_order = 2 WHERE file_id = 'C'; UPDATE files SET download_order = 1 WHERE "
      "file_id = 'A'");
  // A and C now have orders 1 and 2, and B, still NULL, comes after every row that has an order.
  EXPECT_EQ(ids(*load_library_files(db, 5)), (std::vector<std::string>{"A", "C", "B"}));
  // A library with no files gives an empty list, not an error.
  EXPECT_TRUE(load_library_files(db, 7)->empty());
}

TEST_F(PipelineStatementsTest, ConversionIsStrict) {
  create();
  const struct {
    const char* name;
    const char* insert;
    const char* reason;
  } cases[] = {
      {"real size", "INSERT INTO files (file_id, prod_num, file_size) VALUES ('a', 5, 2.5)",
       "database error: Invalid column type Real at index: 2, name: file_size"},
      {"blob address", "INSERT INTO files (file_id, prod_num, download_url) VALUES ('a', 5, x'00')",
       "database error: Invalid column type Blob at index: 3, name: download_url"},
      {"text first_file", "INSERT INTO files (file_id, prod_num, first_file) VALUES ('a', 5, 'yes')",
       "database error: Invalid column type Text at index: 6, name: first_file"},
      {"null id", "INSERT INTO files (file_id, prod_num) VALUES (NULL, 5)",
       "database error: Invalid column type Null at index: 0, name: file_id"},
      {"bad utf-8", "INSERT INTO files (file_id, prod_num, status) VALUES ('a', 5, CAST(x'c3' AS TEXT))",
       "database error: Conversion error from type Text at index: 8, name: status: invalid utf-8"},
  };
  // A valid row is inserted before each bad one, so the failure shows that one bad value fails the
  // whole load rather than being skipped. The indices in the messages are positions in the query's
  // result, not in the table.
  for (const auto& c : cases) {
    sql("DELETE FROM files");
    sql("INSERT INTO files (file_id, prod_num) VALUES ('fine', 5)");
    sql(c.insert);
    auto files = load_library_files(db, 5);
    ASSERT_FALSE(files.ok()) << c.name;
    EXPECT_EQ(files.error(), c.reason) << c.name;
  }
}

TEST_F(PipelineStatementsTest, LibraryRowIsNoneWhenMissingAndNameDefaultsToEmpty) {
  create();
  sql("INSERT INTO libraries (prod_num, is_update, version_latest, download_state) VALUES (5, 1, '1.2', "
      "'QUEUED')");
  auto missing = load_library_row(db, 6);
  ASSERT_TRUE(missing.ok());
  // A missing library is a successful load holding no row, not an error.
  EXPECT_FALSE(missing->has_value());

  auto row = load_library_row(db, 5);
  ASSERT_TRUE(row.ok()) << row.error();
  ASSERT_TRUE(row->has_value());
  const LibraryRow& library = **row;
  EXPECT_EQ(library.prod_num, 5);
  // A NULL prod_name comes back as an empty string, while install_location stays nullopt.
  EXPECT_EQ(library.prod_name, "");
  EXPECT_EQ(library.is_update, 1);
  EXPECT_EQ(library.version_latest, "1.2");
  EXPECT_EQ(library.install_location, std::nullopt);
  EXPECT_EQ(library.download_state, "QUEUED");
}

TEST_F(PipelineStatementsTest, UpdatesChangeTheirRowAndPassOverMissingOnes) {
  create();
  sql("INSERT INTO files (file_id, prod_num, status) VALUES ('a', 5, 'DOWNLOADING')");
  sql("INSERT INTO libraries (prod_num, version_latest, display_version_latest) VALUES (5, '1.2', '1.2.0')");

  EXPECT_TRUE(db_set_file_status(db, "a", "DOWNLOADED-VERIFIED").ok());
  // Updating a row that does not exist still succeeds and changes nothing.
  EXPECT_TRUE(db_set_file_status(db, "missing", "FAILED").ok());
  EXPECT_TRUE(db_set_library_install_location(db, 5, "/first").ok());
  EXPECT_TRUE(db_set_library_install_location(db, 99, "/nowhere").ok());
  EXPECT_TRUE(save_download_state(db, 5, "EXTRACTING").ok());
  EXPECT_EQ(rows("SELECT file_id, status FROM files"),
            json::parse(R"([{"file_id":"a","status":"DOWNLOADED-VERIFIED"}])"));
  EXPECT_EQ(rows("SELECT install_location, download_state FROM libraries"),
            json::parse(R"([{"install_location":"/first","download_state":"EXTRACTING"}])"));

  // With empty version texts, the installed versions are copied from version_latest and
  // display_version_latest, and both is_installed and download_state become "INSTALLED".
  ASSERT_TRUE(mark_library_installed(db, 5, "/libs/five", "", "").ok());
  EXPECT_EQ(rows("SELECT install_location, is_installed, download_state, version_installed, "
                 "display_version_installed FROM libraries"),
            json::parse(
                R"([{"install_location":"/libs/five","is_installed":"INSTALLED","download_state":"INSTALLED",
                             "version_installed":"1.2","display_version_installed":"1.2.0"}])"));
  // Non-empty version texts are stored exactly as given, spaces included.
  ASSERT_TRUE(mark_library_installed(db, 5, "/libs/five", "1.3", "1.3.0 beta").ok());
  EXPECT_EQ(rows("SELECT version_installed, display_version_installed FROM libraries"),
            json::parse(R"([{"version_installed":"1.3","display_version_installed":"1.3.0 beta"}])"));
}

TEST_F(PipelineStatementsTest, MetaValueAndFlag) {
  create();
  sql("INSERT INTO meta VALUES ('null', NULL)");
  EXPECT_EQ(*read_meta_value(db, "missing"), std::nullopt);
  // A missing key and a stored NULL both read as nullopt.
  EXPECT_EQ(*read_meta_value(db, "null"), std::nullopt);

  const struct {
    const char* stored;
    bool flag;
  } flags[] = {{"1", true},     {"true", true}, {"0", false},  {"false", false}, {"True", false},
               {"TRUE", false}, {"yes", false}, {" 1", false}, {"", false}};
  for (const auto& f : flags) {
    ASSERT_TRUE(db_set_meta(db, "flag", f.stored).ok());
    EXPECT_EQ(*read_meta_value(db, "flag"), f.stored);
    EXPECT_EQ(read_meta_flag(db, "flag"), f.flag) << '"' << f.stored << '"';
  }
  EXPECT_FALSE(read_meta_flag(db, "missing"));
  // A database that cannot be opened reads as a false flag, not as an error.
  EXPECT_FALSE(read_meta_flag(DbState{dir / "no" / "such.db"}, "flag"));
}

TEST_F(PipelineStatementsTest, OperationsAnswerDatabaseErrors) {
  const DbState nowhere{dir / "no" / "such.db"};
  // Each operation passes along an open failure with the "database error: " prefix.
  for (const std::string& error :
       {load_library_files(nowhere, 1).error(), load_library_row(nowhere, 1).error(),
        db_set_file_status(nowhere, "a", "b").error(),
        db_set_library_install_location(nowhere, 1, "x").error(),
        mark_library_installed(nowhere, 1, "x", "", "").error(), save_download_state(nowhere, 1, "x").error(),
        read_meta_value(nowhere, "k").error()})
    EXPECT_TRUE(error.starts_with("database error: ")) << error;
}

TEST_F(PipelineStatementsTest, PendingRowGivesTheLibraryNumber) {
  create();
  auto connection = open_database(db.db_path);
  ASSERT_TRUE(connection.ok());
  const auto first_column = [&](const char* query) {
    // map_pending_row reads the first column as an integer. The empty braces bind no parameters.
    return query_all<int64_t>(connection->get(), query, {}, &map_pending_row);
  };
  EXPECT_EQ(*first_column("SELECT 12 AS prod_num, 'x' AS queued_at UNION ALL SELECT 7, 'y'"),
            (std::vector<int64_t>{12, 7}));
  EXPECT_EQ(first_column("SELECT NULL AS prod_num").error(),
            "database error: Invalid column type Null at index: 0, name: prod_num");
  // Text is rejected even when it reads as a number, since no conversion is attempted.
  EXPECT_EQ(first_column("SELECT '12' AS prod_num").error(),
            "database error: Invalid column type Text at index: 0, name: prod_num");
}

}  // namespace
}  // namespace vm
