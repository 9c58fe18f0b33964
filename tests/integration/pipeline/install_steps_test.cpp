// Installing: `read_version_file` and `mark_installed` through the command surface on a real
// database file, the notification, and the clean-up of downloaded archives.

#include "pipeline/install_steps.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/utf8.hpp"
#include "support/command_harness.hpp"
#include "support/temp_dir.hpp"
#include "unit/store/store_fixture.hpp"

namespace vm {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::write_file;

// Each test gets a command surface bound to the test database and two seeded library rows: 7 has
// both version texts and 8 has none. This lets the tests compare a row that supplies versions with
// one that does not.
class InstallStepsTest : public testing::StoreTest {
 protected:
  // Only the database state is filled in. The credentials, api, download, queue and data-folder
  // states are empty, so the commands tested here get only the database and the paths passed to
  // them.
  testing::CommandHarness surface{
      States{.db = db, .credentials = {}, .api = {}, .download = {}, .queue = {}, .data_dir = {}}};

  void SetUp() override {
    create();
    // Row 8 keeps NULL versions on purpose. It shows what mark_installed writes when the row has
    // nothing to offer.
    sql("INSERT INTO libraries (prod_num, prod_name, version_latest, display_version_latest) "
        "VALUES (7, 'Glass Harp', '1.2', '1.2.0'), (8, 'Bare', NULL, NULL)");
  }

  // Passes the location verbatim, so tests can check how blank and padded locations are handled.
  Reply mark(int64_t prod_num, const std::string& location) {
    return surface.call("mark_installed", {{"prodNum", prod_num}, {"location", location}});
  }
  // Reads back the five install columns of one row as JSON. The [0] assumes the row exists, so
  // callers only ask for seeded prod_nums.
  json library(int64_t prod_num) {
    return rows(
        fmt::format("SELECT install_location, is_installed, download_state, version_installed, "
                    "display_version_installed FROM libraries WHERE prod_num = {}",
                    prod_num))[0];
  }
  // Creates the folder and any parents, then answers its path. create_directories does nothing on
  // an existing folder, so asking for the same name twice does not fail.
  std::filesystem::path folder(const std::string& name) {
    std::filesystem::create_directories(dir / name);
    return dir / name;
  }
};

// read_version_file has three answers: null when version.lib is absent, a record rebuilt into four
// fields in a fixed order, and a handler error that names the file when its text is refused.
TEST_F(InstallStepsTest, ReadVersionFileAnswersTheRecordOrNull) {
  const auto lib = folder("Lib");
  EXPECT_TRUE(surface.call("read_version_file", {{"location", lib.string()}}).body.is_null());
  write_file(lib / "version.lib", R"({"name":"Harp","prod_num":3})");
  const Reply read = surface.call("read_version_file", {{"location", lib.string()}});
  // The input has no version fields and lists name before prod_num. The reply puts prod_num first
  // and fills both version texts with "", so the record is rebuilt rather than echoed.
  EXPECT_EQ(read.body.dump(), R"({"prod_num":3,"name":"Harp","version":"","display_version":""})");
  // "[3]" is valid JSON yet is refused. A four-element array is read in a later test, so the
  // array's length matters.
  write_file(lib / "version.lib", "[3]");
  const Reply bad = surface.call("read_version_file", {{"location", lib.string()}});
  EXPECT_EQ(bad.kind, Reply::Kind::handler_error);
  // Only the prefix with the file's path is fixed; the rest of the text is the parser's own
  // message.
  EXPECT_TRUE(
      bad.body.get<std::string>().starts_with("cannot parse " + path_text(lib / "version.lib") + ": "));
}

// With no version.lib present, mark_installed writes one from the row's name and versions and
// answers the same record. It also stores the location and INSTALLED in both state columns.
TEST_F(InstallStepsTest, MarkInstalledWritesAMissingFileFromTheRow) {
  const auto lib = folder("Lib");
  // The location has leading spaces and a trailing newline. The row check below expects the bare
  // path, so the command trims whitespace before using it.
  const Reply reply = mark(7, "  " + lib.string() + "\n");
  ASSERT_EQ(reply.kind, Reply::Kind::value) << reply.body.dump();
  const std::string expected =
      R"({"prod_num":7,"name":"Glass Harp","version":"1.2","display_version":"1.2.0"})";
  EXPECT_EQ(reply.body.dump(), expected);
  // The file's bytes equal the reply's compact dump exactly: same field order, no spacing.
  EXPECT_EQ(read_file(lib / "version.lib"), expected);
  EXPECT_EQ(library(7), json({{"install_location", lib.string()},
                              {"is_installed", "INSTALLED"},
                              {"download_state", "INSTALLED"},
                              {"version_installed", "1.2"},
                              {"display_version_installed", "1.2.0"}}));
}

// An existing file with an empty field is filled from the row and rewritten. A file with all its
// versions set is left byte for byte. In both cases the file's own values, not the row's, go to
// the reply and the row.
TEST_F(InstallStepsTest, MarkInstalledCompletesAnIncompleteFileAndKeepsACompleteOne) {
  const auto incomplete = folder("Incomplete");
  write_file(incomplete / "version.lib",
             R"({"prod_num":99,"name":"Own","version":"0.9","display_version":""})");
  const Reply completed = mark(7, incomplete.string());
  // Only display_version was empty, so prod_num 99, name "Own" and version 0.9 win over the row's
  // 7, Glass Harp and 1.2. The row then records 0.9 as installed.
  const std::string rewritten = R"({"prod_num":99,"name":"Own","version":"0.9","display_version":"1.2.0"})";
  EXPECT_EQ(completed.body.dump(), rewritten);
  EXPECT_EQ(read_file(incomplete / "version.lib"), rewritten);
  EXPECT_EQ(library(7)["version_installed"], "0.9");
  EXPECT_EQ(library(7)["display_version_installed"], "1.2.0");

  const auto complete = folder("Complete");
  // The name here is empty and the reply fills it from the row. The file still keeps its exact
  // text, so an empty name alone does not cause a rewrite.
  const std::string untouched = R"([5, "", "2.0", "2.0.1"])";
  write_file(complete / "version.lib", untouched);
  const Reply kept = mark(7, complete.string());
  EXPECT_EQ(kept.body.dump(),
            R"({"prod_num":5,"name":"Glass Harp","version":"2.0","display_version":"2.0.1"})");
  EXPECT_EQ(read_file(complete / "version.lib"), untouched);
  // Marking again moves the stored location to the latest folder.
  EXPECT_EQ(library(7)["install_location"], complete.string());

  // A row without versions gives empty texts, which the store turns into its latest (none).
  const auto bare = folder("Bare");
  EXPECT_EQ(mark(8, bare.string()).body.dump(),
            R"({"prod_num":8,"name":"Bare","version":"","display_version":""})");
}

// Every refusal leaves no version file, creates no folder, and leaves row 7 identical to its dump
// taken before.
TEST_F(InstallStepsTest, MarkInstalledRefusesWithoutWritingAnything) {
  const auto lib = folder("Lib");
  const std::string before = library(7).dump();
  struct Case {
    int64_t prod_num;
    std::string location;
    std::string error;
  };
  // A location blank after trimming, an unknown prod_num, and a folder that does not exist. The
  // last error names the version file that could not be written, so missing folders are not
  // created.
  const Case cases[] = {
      {7, "  ", "no install location was given"},
      {404, lib.string(), "unknown prod_num 404"},
      {7, (dir / "gone").string(),
       fmt::format("cannot write {}: No such file or directory", path_text(dir / "gone" / "version.lib"))},
  };
  // All cases hit the same row in turn. The final comparison therefore also shows that no case
  // left state behind for the next.
  for (const Case& c : cases) {
    const Reply reply = mark(c.prod_num, c.location);
    EXPECT_EQ(reply.kind, Reply::Kind::handler_error);
    EXPECT_EQ(reply.body, c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(lib / "version.lib"));
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
  EXPECT_EQ(library(7).dump(), before);
}

// show_install_notification passes a fixed title and the library name to the shell's notify. A
// failed notify is reported only as one line on standard error.
TEST_F(InstallStepsTest, TheNotificationGoesThroughTheShellAndItsFailureToStandardError) {
  show_install_notification(surface.shell, "Glass Harp");
  EXPECT_EQ(surface.shell.notifications(),
            (std::vector<std::pair<std::string, std::string>>{{"Successfully Installed", "Glass Harp"}}));

  // notify always fails here, to drive the error line.
  struct RefusingShell : TestShell {
    Result<void> notify(const std::string&, const std::string&) override { return fail("no service"); }
  } refusing;
  ::testing::internal::CaptureStderr();
  show_install_notification(refusing, "Glass Harp");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "could not notify the install of Glass Harp: no service\n");
}

// Sets only the id, URL and type; every other FileRow field keeps its default.
FileRow file_row(std::string id, std::optional<std::string> url, std::optional<std::string> type) {
  FileRow row;
  row.file_id = std::move(id);
  row.download_url = std::move(url);
  row.type = std::move(type);
  return row;
}

// Volumes are deleted only when the meta value should_delete_rar is "1" (here) or "true" (next
// test). An absent value, "false" and "TRUE" all keep them.
TEST_F(InstallStepsTest, CleanUpDeletesTheVolumesOnlyWhenAsked) {
  const auto downloads = folder("downloads");
  const std::string host = "http://127.0.0.1:9/files/";
  // The rows mix a manual, a volume whose query holds a slash, a volume that is not on disk, one
  // with no URL and one whose URL ends at the folder. part1 is deleted under its bare name, so the
  // query is dropped from the file name.
  const std::vector<FileRow> rows{
      file_row("m", host + "downloadpdf.php?id=1", "PDF"),  // saved as "Glass Harp.pdf"
      file_row("1", host + "Lib.part1.rar?sig=a/b", "rar"),
      file_row("2", host + "Lib.part2.rar", "rar"),
      file_row("3", host + "Lib.part3.rar", "rar"),
      file_row("4", host + "Lib.part4.rar", "rar"),  // never downloaded, or deleted already
      file_row("5", std::nullopt, "rar"),
      file_row("6", host, "rar"),
  };
  const std::vector<std::string> volumes{"Lib.part1.rar", "Lib.part2.rar", "Lib.part3.rar"};
  for (const auto& name : volumes) write_file(downloads / name, "rar");
  write_file(downloads / "Glass Harp.pdf", "pdf");
  write_file(downloads / "Lib.part4.rar.vllib", "partial");

  // An empty value inserts nothing, so the first pass runs with the key absent. "TRUE" keeping the
  // volumes shows the value is matched case-sensitively.
  for (const char* value : {"", "false", "TRUE"}) {
    if (*value) sql(fmt::format("INSERT OR REPLACE INTO meta VALUES ('should_delete_rar', '{}')", value));
    // The padded library name still finds the manual, which survives deletion as "Glass Harp.pdf".
    // The partial .vllib of part4 is also left alone.
    delete_archives_after_install(db, downloads, " Glass Harp ", rows, downloads / "Lib");
    for (const auto& name : volumes) EXPECT_TRUE(std::filesystem::exists(downloads / name)) << value;
  }

  sql("INSERT OR REPLACE INTO meta VALUES ('should_delete_rar', '1')");
  ::testing::internal::CaptureStderr();
  delete_archives_after_install(db, downloads, " Glass Harp ", rows, downloads / "Lib");
  // The missing part4, the URL-less row and the bare-host row produce no error line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  for (const auto& name : volumes) EXPECT_FALSE(std::filesystem::exists(downloads / name)) << name;
  EXPECT_TRUE(std::filesystem::exists(downloads / "Glass Harp.pdf"));
  EXPECT_TRUE(std::filesystem::exists(downloads / "Lib.part4.rar.vllib"));
}

// This form takes explicit paths plus the install path. The volume equal to the install path is
// kept, the other volume is deleted, and a directory named like an archive stays and gives one
// standard-error line.
TEST_F(InstallStepsTest, CleanUpKeepsTheFileALibraryIsInstalledAs) {
  // A first volume that was no RAR archive is the installation itself.
  sql("INSERT INTO meta VALUES ('should_delete_rar', 'true')");
  const auto downloads = folder("downloads");
  write_file(downloads / "Lib.rar", "not a rar, the library itself");
  write_file(downloads / "Lib.part2.rar", "rar");
  std::filesystem::create_directories(downloads / "odd.rar");
  ::testing::internal::CaptureStderr();
  delete_archives_after_install(db,
                                {downloads / "Lib.rar", downloads / "Lib.part2.rar", downloads / "odd.rar"},
                                downloads / "." / "Lib.rar");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::filesystem::exists(downloads / "Lib.rar"));
  EXPECT_FALSE(std::filesystem::exists(downloads / "Lib.part2.rar"));
  EXPECT_TRUE(std::filesystem::exists(downloads / "odd.rar"));
  EXPECT_EQ(errors, fmt::format("could not delete the archive {} after install: Is a directory\n",
                                path_text(downloads / "odd.rar")));
}

}  // namespace
}  // namespace vm
