// `list_archive` and `extract_archive` as the page would call them, with the real `unrar`.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/utf8.hpp"
#include "rar_fixture.hpp"
#include "support/command_harness.hpp"

namespace vm {
namespace {

using nlohmann::json;
using testing::ScopedEnv;

// Fixture for the archive commands. The fixture's folder `dir` holds the source files, the
// archives made from them and the database, and `surface` runs the commands through the command
// table.
class ArchiveCommandsTest : public testing::RarTest {
 protected:
  // Only the database state is given, at a file inside the fixture folder. Every other state is
  // left empty, because the archive commands tested here take nothing from them.
  testing::CommandHarness surface{States{.db = DbState{dir / "vldx.db"},
                                         .credentials = {},
                                         .api = {},
                                         .download = {},
                                         .queue = {},
                                         .data_dir = {}}};
};

TEST_F(ArchiveCommandsTest, ListsAnArchiveWithTheRecordsKeysInOrder) {
  write_random(dir / "src" / "Lib" / "a.wav", 5000);
  make_rar("one.rar", {"src/Lib"});
  const Reply reply = surface.call("list_archive", {{"path", (dir / "one.rar").string()}});
  ASSERT_EQ(reply.kind, Reply::Kind::value) << reply.body.dump();
  const auto& listing = reply.body;
  // Checks that `path` is the first key of the serialized reply. An alphabetically sorted object
  // would put `entries` ahead of it.
  EXPECT_EQ(listing.dump().substr(0, 9), R"({"path":")");
  EXPECT_EQ(listing["path"], path_text(dir / "one.rar"));
  // The archive holds the folder `Lib` and its one file. The order unrar lists them in is not
  // assumed, so `file_first` picks which index is which.
  ASSERT_EQ(listing["entries"].size(), 2u);
  const bool file_first = listing["entries"][0]["isDirectory"] == false;
  const auto& file = listing["entries"][file_first ? 0 : 1];
  EXPECT_EQ(listing["entries"][file_first ? 1 : 0]["name"], "Lib");
  EXPECT_EQ(listing["entries"][file_first ? 1 : 0]["isDirectory"], true);
  std::vector<std::string> keys;
  // The keys are gathered in iteration order, so this checks the order of the record's fields and
  // not only their presence.
  for (const auto& [key, value] : file.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "size", "compressedSize", "isDirectory"}));
  EXPECT_EQ(file["name"], "Lib/a.wav");
  EXPECT_EQ(file["size"], 5000);
  // The compressed size depends on how random data packs, so only its type is checked.
  EXPECT_TRUE(file["compressedSize"].is_number());
  // The total equals the one file's 5000 bytes, so the directory entry adds nothing to it.
  EXPECT_EQ(listing["uncompressedSize"], 5000);
}

TEST_F(ArchiveCommandsTest, ExtractsIntoAMissingFolder) {
  write_random(dir / "src" / "Lib" / "a.wav", 5000);
  put(dir / "src" / "top.txt", "top");
  make_rar("lib.rar", {"src/Lib"});
  make_rar("mixed.rar", {"src/Lib", "src/top.txt"});

  // Neither `a` nor `b` exists yet; extraction must create both.
  const auto dest = dir / "a" / "b";
  const Reply one =
      surface.call("extract_archive", {{"path", (dir / "lib.rar").string()}, {"destDir", dest.string()}});
  ASSERT_EQ(one.kind, Reply::Kind::value) << one.body.dump();
  // The whole reply is compared as text, so key order matters. `libraryDir` is `dest/Lib` because
  // the archive's only top-level entry is that folder.
  EXPECT_EQ(one.body.dump(), json({{"archive", path_text(dir / "lib.rar")},
                                   {"destDir", path_text(dest)},
                                   {"libraryDir", path_text(dest / "Lib")},
                                   {"status", "UNPACKED"}})
                                 .dump());
  EXPECT_EQ(testing::read_file(dest / "Lib" / "a.wav"), testing::read_file(dir / "src/Lib/a.wav"));

  const Reply mixed = surface.call(
      "extract_archive", {{"path", (dir / "mixed.rar").string()}, {"destDir", (dir / "m").string()}});
  ASSERT_EQ(mixed.kind, Reply::Kind::value) << mixed.body.dump();
  // Here the archive has a folder and a loose file at its top, so there is no single library
  // folder. `libraryDir` is null, yet the unpack still succeeds.
  EXPECT_TRUE(mixed.body["libraryDir"].is_null());
  EXPECT_EQ(mixed.body["status"], "UNPACKED");
}

TEST_F(ArchiveCommandsTest, AnswersTheToolsFailuresAsTheyAre) {
  put(dir / "notes.rar", "not an archive");
  const Reply not_rar = surface.call("list_archive", {{"path", (dir / "notes.rar").string()}});
  EXPECT_EQ(not_rar.kind, Reply::Kind::handler_error);
  // unrar's own wording is passed on after the `unrar: ` prefix, not reworded.
  EXPECT_EQ(not_rar.body, fmt::format("unrar: {} is not RAR archive", path_text(dir / "notes.rar")));

  // With the variable removed, and no unrar beside the application, both commands answer the same
  // guidance text.
  ScopedEnv unset("VLDX_UNRAR_PATH", std::nullopt);
  const std::string not_set =
      "VLDX_UNRAR_PATH is not set and no `unrar` binary sits next to the application; set VLDX_UNRAR_PATH "
      "to the `unrar` binary or to the directory containing it";
  const Reply list = surface.call("list_archive", {{"path", (dir / "notes.rar").string()}});
  EXPECT_EQ(list.body, not_set);
  const Reply extract = surface.call(
      "extract_archive", {{"path", (dir / "notes.rar").string()}, {"destDir", (dir / "x").string()}});
  EXPECT_EQ(extract.body, not_set);
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));  // nothing happens before the tool is found
}

}  // namespace
}  // namespace vm
