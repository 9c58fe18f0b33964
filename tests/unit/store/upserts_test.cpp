// Library and file upserts: the record readers' exact forms and refusals, insert-or-update rules,
// the download state of libraries, and the all-or-nothing transaction.

#include "store/upserts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "json/args.hpp"
#include "store/file_input.hpp"
#include "store/library_input.hpp"
#include "store_fixture.hpp"
#include "support/command_harness.hpp"

namespace vm {
namespace {

using nlohmann::json;

// name becomes the test's suffix. libs holds the argument text for either reader.
struct Refusal {
  const char* name;
  const char* libs;
  const char* reason;
};

// prod_num must be a JSON integer that fits in i64. Floats are refused even when whole, and 1e3 is
// reported as 1000.0. 2^63 is one past the largest i64. The array form needs exactly ten elements.
const Refusal library_refusals[] = {
    {"MissingProdNum", R"([{"prod_name": "A"}])", "missing field `prod_num`"},
    {"DigitString", R"([{"prod_num": "12"}])", "invalid type: string \"12\", expected i64"},
    {"Fraction", R"([{"prod_num": 12.5}])", "invalid type: floating point `12.5`, expected i64"},
    {"ZeroFraction", R"([{"prod_num": 12.0}])", "invalid type: floating point `12.0`, expected i64"},
    {"Exponent", R"([{"prod_num": 1e3}])", "invalid type: floating point `1000.0`, expected i64"},
    {"TooLarge", R"([{"prod_num": 9223372036854775808}])",
     "invalid value: integer `9223372036854775808`, expected i64"},
    {"NumberForText", R"([{"prod_num": 1, "prod_name": 5}])", "invalid type: integer `5`, expected a string"},
    {"DuplicateKey", R"([{"prod_num": 1, "prod_num": 2}])", "duplicate field `prod_num`"},
    {"SecondElementBad", R"([{"prod_num": 1}, {"date": 3}])", "missing field `prod_num`"},
    {"ShortArray", R"([[1, "A"]])", "invalid length 2, expected struct LibraryInput with 10 elements"},
    {"LongArray", R"([[1,null,null,null,null,null,null,null,null,null,null]])",
     "invalid length 11, expected fewer elements in array"},
    // The values are read before the length is judged.
    {"ShortArrayWithWrongType", R"([["1", "A"]])", "invalid type: string \"1\", expected i64"},
    {"LongArrayWithWrongType", R"([[1,5,null,null,null,null,null,null,null,null,null]])",
     "invalid type: integer `5`, expected a string"},
    {"NotAList", R"({"prod_num": 1})", "invalid type: map, expected a sequence"},
    {"ElementNotARecord", R"([7])", "invalid type: integer `7`, expected struct LibraryInput"},
    {"NullRequired", R"([[null,null,null,null,null,null,null,null,null,null]])",
     "invalid type: null, expected i64"},
};

class LibraryReaderRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(LibraryReaderRefusal, NamesTheReason) {
  auto read = read_library_inputs(*parse_arguments(GetParam().libs));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), GetParam().reason);
}

// Each generated test is named after the case's name field.
INSTANTIATE_TEST_SUITE_P(Readers, LibraryReaderRefusal, ::testing::ValuesIn(library_refusals),
                         [](const auto& info) { return std::string(info.param.name); });

// file_id and product_id are required, filesize must be an integer, and the array form takes nine
// elements.
const Refusal file_refusals[] = {
    {"MissingFileId", R"([{"product_id": 1}])", "missing field `file_id`"},
    {"MissingProductId", R"([{"file_id": "f"}])", "missing field `product_id`"},
    {"NumericFileId", R"([{"file_id": 5, "product_id": 1}])", "invalid type: integer `5`, expected a string"},
    {"FilesizeString", R"([{"file_id": "f", "product_id": 1, "filesize": "10"}])",
     "invalid type: string \"10\", expected i64"},
    {"DuplicateKey", R"([{"file_id": "f", "product_id": 1, "type": "a", "type": "b"}])",
     "duplicate field `type`"},
    {"ShortArray", R"([["f", null, null, null, null, null, null, 1]])",
     "invalid length 8, expected struct FileInput with 9 elements"},
};

class FileReaderRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(FileReaderRefusal, NamesTheReason) {
  auto read = read_file_inputs(*parse_arguments(GetParam().libs));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(Readers, FileReaderRefusal, ::testing::ValuesIn(file_refusals),
                         [](const auto& info) { return std::string(info.param.name); });

// The object form and the positional form give the same record, and unknown object keys such as
// "extra" and "ignored" are dropped. For files, the positional order shown puts file_id first,
// file_title second, sha256_checksum at index 5, product_id at index 7 and type at index 8.
TEST(RecordReaders, AcceptObjectsAndPositionalArraysAlike) {
  auto by_key = read_library_inputs(*parse_arguments(
      R"([{"prod_num": 12, "prod_name": "Strings", "date": 1700000000, "prod_version": "1.2",
          "discontinued": 0, "nicnt_name": "s.nicnt", "change_log": null, "extra": {"x": 1}}])"));
  auto by_position = read_library_inputs(
      *parse_arguments(R"([[12, "Strings", 1700000000, null, null, "1.2", 0, null, "s.nicnt", null]])"));
  ASSERT_TRUE(by_key.ok()) << by_key.error();
  ASSERT_TRUE(by_position.ok()) << by_position.error();
  for (const auto* libs : {&*by_key, &*by_position}) {
    const LibraryInput& l = libs->at(0);
    EXPECT_EQ(l.prod_num, 12);
    EXPECT_EQ(l.prod_name, "Strings");
    EXPECT_EQ(l.date, 1700000000);
    EXPECT_EQ(l.serial_no, std::nullopt);
    EXPECT_EQ(l.prod_version, "1.2");
    EXPECT_EQ(l.discontinued, 0);
    EXPECT_EQ(l.nicnt_name, "s.nicnt");
    EXPECT_EQ(l.change_log, std::nullopt);
  }

  auto files = read_file_inputs(*parse_arguments(
      R"([{"file_id": "f1", "product_id": 12, "filesize": 9, "first_file": 1, "ignored": true},
          ["f2", "T", null, "u", "m", "s", null, 12, "rar"]])"));
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ(files->at(0).file_id, "f1");
  EXPECT_EQ(files->at(0).filesize, 9);
  EXPECT_EQ(files->at(0).first_file, 1);
  EXPECT_EQ(files->at(1).file_title, "T");
  EXPECT_EQ(files->at(1).sha256_checksum, "s");
  EXPECT_EQ(files->at(1).product_id, 12);
  EXPECT_EQ(files->at(1).type, "rar");
}

class UpsertTest : public testing::StoreTest {
 protected:
  // These helpers parse plain JSON and dereference the result, so the text given must be accepted
  // by the reader.
  static std::vector<LibraryInput> libs(const char* text) { return *read_library_inputs(json::parse(text)); }
  static std::vector<FileInput> files(const char* text) { return *read_file_inputs(json::parse(text)); }
};

// The second call overwrites the record's columns. Keys it leaves out (date, serial, nicnt name)
// become null, and user_id becomes 2. download_state and install_location set outside the upsert
// are kept, while thumb comes back as "" on both rows. The answer is the number of records given.
TEST_F(UpsertTest, SecondLibraryCallWinsAndClearsOmittedKeysButKeepsLocalColumns) {
  auto first = db_upsert_libraries(
      db, 1,
      libs(R"([{"prod_num": 5, "prod_name": "A", "date": 10, "serial_no": "S", "nicnt_name": "a.nicnt"}])"));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, 1);
  // Direct SQL sets columns that the library records do not carry.
  sql("UPDATE libraries SET download_state = 'INSTALLED', install_location = '/x', thumb = 'pic' WHERE "
      "prod_num = 5");

  auto second = db_upsert_libraries(db, 2, libs(R"([{"prod_num": 5, "prod_name": "B"}, {"prod_num": 6}])"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 2);
  EXPECT_EQ(rows("SELECT prod_num, prod_name, date_purchased, serial_no, nicnt_name, user_id, thumb, "
                 "download_state, install_location FROM libraries ORDER BY prod_num"),
            json::parse(R"([
              {"prod_num":5,"prod_name":"B","date_purchased":null,"serial_no":null,"nicnt_name":null,"user_id":2,
               "thumb":"","download_state":"INSTALLED","install_location":"/x"},
              {"prod_num":6,"prod_name":null,"date_purchased":null,"serial_no":null,"nicnt_name":null,"user_id":2,
               "thumb":"","download_state":null,"install_location":null}])"));
}

// The existing file takes the new title, but its prod_num, user_id and status stay as stored even
// though the input names product 9 and account 2. The new file is inserted with status
// DOWNLOADING. Without a libStatus, the library's download_state is left null.
TEST_F(UpsertTest, FilesInsertWithDownloadingAndKeepStatusWithoutLibStatus) {
  ASSERT_TRUE(db_upsert_libraries(db, 1, libs(R"([{"prod_num": 5}])")).ok());
  sql("INSERT INTO files (file_id, prod_num, user_id, status) VALUES ('old', 5, 1, 'DOWNLOADED-VERIFIED')");
  auto stored = db_upsert_files(
      db, 2,
      files(
          R"([{"file_id": "old", "product_id": 9, "file_title": "T2"}, {"file_id": "new", "product_id": 5}])"),
      std::nullopt, std::nullopt);
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(*stored, 2);
  EXPECT_EQ(rows("SELECT file_id, file_title, prod_num, user_id, status FROM files ORDER BY rowid"),
            json::parse(R"([
              {"file_id":"old","file_title":"T2","prod_num":5,"user_id":1,"status":"DOWNLOADED-VERIFIED"},
              {"file_id":"new","file_title":null,"prod_num":5,"user_id":2,"status":"DOWNLOADING"}])"));
  EXPECT_TRUE(rows("SELECT download_state FROM libraries")[0]["download_state"].is_null());
}

// The trigger logs each download_state update. With libStatus, every file's status changes,
// including file a's existing DOWNLOADED-VERIFIED. Each product is marked once in the order it
// first appears, 6 then 5. Product 77 has no library row, so nothing is logged for it, yet its
// file still counts toward 4.
TEST_F(UpsertTest, LibStatusMarksFilesAndEachLibraryOnceInFirstAppearanceOrder) {
  ASSERT_TRUE(db_upsert_libraries(db, 1, libs(R"([{"prod_num": 5}, {"prod_num": 6}])")).ok());
  sql("CREATE TABLE seen (prod_num INTEGER, state TEXT); "
      "CREATE TRIGGER note AFTER UPDATE OF download_state ON libraries BEGIN "
      "INSERT INTO seen VALUES (NEW.prod_num, NEW.download_state); END");
  sql("INSERT INTO files (file_id, prod_num, user_id, status) VALUES ('a', 6, 1, 'DOWNLOADED-VERIFIED')");
  auto stored =
      db_upsert_files(db, 1, files(R"([{"file_id": "a", "product_id": 6}, {"file_id": "b", "product_id": 5},
                                          {"file_id": "c", "product_id": 6}, {"file_id": "d", "product_id": 77}])"),
                      "UPDATING", std::nullopt);
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(*stored, 4);
  EXPECT_EQ(rows("SELECT prod_num, state FROM seen ORDER BY rowid"),
            json::parse(R"([{"prod_num":6,"state":"UPDATING"},{"prod_num":5,"state":"UPDATING"}])"));
  EXPECT_EQ(rows("SELECT DISTINCT status FROM files"), json::parse(R"([{"status":"UPDATING"}])"));
}

// With update-only set, the unknown file z is counted but not inserted. The existing file is
// updated with its checksum and the new status, and its library is still marked.
TEST_F(UpsertTest, UpdateOnlyStoresNoNewRowsButStillMarksTheLibrary) {
  ASSERT_TRUE(db_upsert_libraries(db, 1, libs(R"([{"prod_num": 5}])")).ok());
  sql("INSERT INTO files (file_id, prod_num, user_id, status) VALUES ('a', 5, 1, 'DOWNLOADED-VERIFIED')");
  auto stored = db_upsert_files(
      db, 1,
      files(R"([{"file_id": "a", "product_id": 5, "md5_checksum": "m"}, {"file_id": "z", "product_id": 5}])"),
      "DOWNLOADING", true);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, 2);
  EXPECT_EQ(rows("SELECT file_id, md5_checksum, status FROM files"),
            json::parse(R"([{"file_id":"a","md5_checksum":"m","status":"DOWNLOADING"}])"));
  EXPECT_EQ(rows("SELECT download_state FROM libraries")[0]["download_state"], "DOWNLOADING");
}

// An empty libStatus behaves like none: the stored status is kept and the library stays unmarked.
TEST_F(UpsertTest, EmptyLibStatusCountsAsAbsent) {
  ASSERT_TRUE(db_upsert_libraries(db, 1, libs(R"([{"prod_num": 5}])")).ok());
  sql("INSERT INTO files (file_id, prod_num, user_id, status) VALUES ('a', 5, 1, 'DOWNLOADED-VERIFIED')");
  ASSERT_TRUE(db_upsert_files(db, 1, files(R"([{"file_id": "a", "product_id": 5}])"), "", false).ok());
  EXPECT_EQ(rows("SELECT status FROM files")[0]["status"], "DOWNLOADED-VERIFIED");
  EXPECT_TRUE(rows("SELECT download_state FROM libraries")[0]["download_state"].is_null());
}

// An empty list answers 0 without error. This test never calls create().
TEST_F(UpsertTest, EmptyListCommitsNothingAndAnswersZero) {
  auto stored = db_upsert_files(db, 1, {}, "DOWNLOADING", std::nullopt);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, 0);
}

// One trigger refuses inserting library 99. The other refuses any download_state update, which
// fails the file call at its last step.
TEST_F(UpsertTest, FailureMidwayRollsBackTheWholeCall) {
  create();
  sql("CREATE TRIGGER refuse_lib BEFORE INSERT ON libraries WHEN NEW.prod_num = 99 "
      "BEGIN SELECT RAISE(ABORT, 'no library 99'); END; "
      "CREATE TRIGGER refuse_state BEFORE UPDATE OF download_state ON libraries "
      "BEGIN SELECT RAISE(ABORT, 'no state'); END");
  sql("INSERT INTO libraries (prod_num, prod_name) VALUES (1, 'kept')");

  // Library 1's update runs first, but the refusal of 99 rolls it back, so "kept" remains.
  auto libraries =
      db_upsert_libraries(db, 1, libs(R"([{"prod_num": 1, "prod_name": "new"}, {"prod_num": 99}])"));
  ASSERT_FALSE(libraries.ok());
  EXPECT_EQ(libraries.error(), "database error: no library 99");
  EXPECT_EQ(rows("SELECT prod_num, prod_name FROM libraries"),
            json::parse(R"([{"prod_num":1,"prod_name":"kept"}])"));

  // The files are inserted and updated, then marking the library fails: none of them stays.
  auto stored =
      db_upsert_files(db, 1, files(R"([{"file_id": "a", "product_id": 1}])"), "DOWNLOADING", std::nullopt);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error(), "database error: no state");
  EXPECT_EQ(rows("SELECT count(*) AS n FROM files")[0]["n"], 0);
}

// Through the binder, as the page calls them: argument errors come before anything is stored.
TEST_F(UpsertTest, CommandsReadTheirArgumentsAndStoreNothingOnARefusal) {
  // The commands go through the harness, with only the database state filled in.
  testing::CommandHarness commands(
      States{.db = db, .credentials = {}, .api = {}, .download = {}, .queue = {}, .data_dir = {}});
  const auto call = [&](std::string_view name, const char* args) { return commands.call(name, args); };

  // The second record is refused while the arguments are read, so the first record is not stored
  // either.
  const Reply refused =
      call("db_upsert_libraries", R"({"userId": 1, "libs": [{"prod_num": 1}, {"prod_num": "2"}]})");
  EXPECT_EQ(refused.kind, Reply::Kind::argument_error);
  EXPECT_EQ(refused.body,
            "invalid args `libs` for command `db_upsert_libraries`: invalid type: string \"2\", "
            "expected i64");
  // The schema is built only now so that the count query has a table to read.
  create();
  EXPECT_EQ(rows("SELECT count(*) AS n FROM libraries")[0]["n"], 0);

  // The positional ten-element form is accepted through the command too.
  const Reply stored = call("db_upsert_libraries",
                            R"({"userId": 1, "libs": [[3,null,null,null,null,null,null,null,null,null]]})");
  EXPECT_EQ(stored.kind, Reply::Kind::value);
  EXPECT_EQ(stored.body, 1);

  // A null libStatus counts as absent, so the new file gets the insert default DOWNLOADING.
  const Reply files = call(
      "db_upsert_files", R"({"userId": 1, "files": [{"file_id": "a", "product_id": 3}], "libStatus": null})");
  EXPECT_EQ(files.kind, Reply::Kind::value);
  EXPECT_EQ(files.body, 1);
  EXPECT_EQ(rows("SELECT status FROM files")[0]["status"], "DOWNLOADING");
}

}  // namespace
}  // namespace vm
