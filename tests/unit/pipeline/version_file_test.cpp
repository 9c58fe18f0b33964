// "version.lib": the forms a reader accepts and refuses, and the compact form it is written in.

#include "pipeline/version_file.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/utf8.hpp"
#include "support/temp_dir.hpp"

namespace vm {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Objects take keys in any order and ignore extra keys. Arrays hold 2 to 4 values in field order,
// and missing texts become empty. Refused: 1 or 5 values, a byte order mark, a duplicate key, a
// non-integer prod_num or one out of int64 range, a null text, a missing name, or trailing text.
TEST(VersionFileReading, AcceptsObjectsAndArraysAndRefusesEverythingElse) {
  struct Case {
    std::string text;
    std::optional<VersionFile> record;  // none: refused as "cannot parse"
  };
  const Case cases[] = {
      {R"({"prod_num":7,"name":"Harp","version":"1.2","display_version":"1.2.0"})",
       VersionFile{7, "Harp", "1.2", "1.2.0"}},
      {" \t\r\n{ \"name\" : \"Harp\", \"extra\": [1, {\"x\": null}], \"prod_num\": -3 }\n",
       VersionFile{-3, "Harp", "", ""}},
      {R"([7, "Harp", "1.2", "1.2.0"])", VersionFile{7, "Harp", "1.2", "1.2.0"}},
      {R"([7, "Harp", "1.2"])", VersionFile{7, "Harp", "1.2", ""}},
      {R"([7, "Harp"])", VersionFile{7, "Harp", "", ""}},
      {R"({"prod_num":9223372036854775807,"name":""})", VersionFile{INT64_MAX, "", "", ""}},
      {R"([7])", std::nullopt},
      {R"([7, "Harp", "1", "2", "3"])", std::nullopt},
      {"\xEF\xBB\xBF{\"prod_num\":7,\"name\":\"Harp\"}", std::nullopt},
      {R"({"prod_num":7,"name":"Harp","name":"Lute"})", std::nullopt},
      {R"({"prod_num":7.0,"name":"Harp"})", std::nullopt},
      {R"({"prod_num":"7","name":"Harp"})", std::nullopt},
      {R"({"prod_num":9223372036854775808,"name":"Harp"})", std::nullopt},
      {R"({"prod_num":7,"name":"Harp","version":null})", std::nullopt},
      {R"({"prod_num":7})", std::nullopt},
      {R"({"prod_num":7,"name":"Harp"} x)", std::nullopt},
      {R"({"prod_num":7,"name":"Harp"}{})", std::nullopt},
      {"", std::nullopt},
      {"7", std::nullopt},
  };
  // One folder serves every case; each write_file replaces the previous text.
  TempDir dir;
  for (const Case& c : cases) {
    write_file(dir / "version.lib", c.text);
    const auto loaded = load_version_file(dir.path());
    if (c.record) {
      ASSERT_TRUE(loaded) << c.text << ": " << loaded.error();
      EXPECT_EQ(*loaded, c.record) << c.text;
    } else {
      ASSERT_FALSE(loaded) << c.text;
      // Every refusal shares the "cannot parse" prefix with the file's path.
      EXPECT_TRUE(loaded.error().starts_with("cannot parse " + path_text(dir / "version.lib") + ": "))
          << c.text << ": " << loaded.error();
    }
  }
}

TEST(VersionFileReading, TellsAMissingFileFromAnUnreadableOne) {
  TempDir dir;
  const auto missing = load_version_file(dir.path());
  // A missing file is not an error: the result holds an empty record.
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->has_value());

  write_file(dir / "version.lib", "{\"prod_num\":1,\"name\":\"\xff\"}");
  // Invalid UTF-8 is reported as "cannot read", not "cannot parse".
  const auto not_utf8 = load_version_file(dir.path());
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().starts_with("cannot read " + path_text(dir / "version.lib") + ": "));

  std::filesystem::remove(dir / "version.lib");
  std::filesystem::create_directory(dir / "version.lib");
  const auto folder = load_version_file(dir.path());
  ASSERT_FALSE(folder);
  // A directory in the file's place fails the read with the system's message.
  EXPECT_EQ(folder.error(), "cannot read " + path_text(dir / "version.lib") + ": Is a directory");
}

TEST(VersionFileWriting, WritesCompactUtf8AndReadsBack) {
  TempDir dir;
  write_file(dir / "version.lib", std::string(200, 'x'));  // longer content is replaced, not overlaid
  const VersionFile record{42, "Glass \"Harp\" ü", "", "2.0"};
  // The record is written with no spaces, with keys in field order and quotes escaped. The ü stays
  // raw UTF-8, and the empty version is still written.
  ASSERT_TRUE(write_version_file(dir.path(), record));
  EXPECT_EQ(read_file(dir / "version.lib"),
            R"({"prod_num":42,"name":"Glass \"Harp\" ü","version":"","display_version":"2.0"})");
  const auto loaded = load_version_file(dir.path());
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, record);

  // The target folder does not exist. The write fails with the system's message and does not
  // create the folder.
  const auto nowhere = write_version_file(dir / "missing", record);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(),
            "cannot write " + path_text(dir / "missing" / "version.lib") + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(VersionFileDefaults, FillOnlyEmptyTexts) {
  // Only empty texts take the defaults. " " is kept, and prod_num is untouched.
  const VersionFile filled = fill_version_defaults({5, "", " ", ""}, "Name", "1.0", "1.0.0");
  EXPECT_EQ(filled, (VersionFile{5, "Name", " ", "1.0.0"}));
}

}  // namespace
}  // namespace vm
