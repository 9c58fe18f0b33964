// The embedded page files: the table holds every file of the page's build output byte for byte
// with the type its name implies, and a key outside the table finds nothing.

#include "platform/embedded_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/temp_dir.hpp"

namespace vm::testing {
namespace {

namespace fs = std::filesystem;

TEST(EmbeddedFiles, HoldEveryBuiltFileByteForByte) {
  const fs::path dist = fs::path(VM_SOURCE_DIR) / "ui" / "dist";
  // The index page must be found even when the page has not been built, so this check runs before
  // the skip; "/" must give back the very same entry, compared by pointer.
  ASSERT_NE(find_embedded_file("/index.html"), nullptr);
  EXPECT_EQ(find_embedded_file("/"), find_embedded_file("/index.html"));
  if (!fs::exists(dist / "index.html")) GTEST_SKIP() << "ui/dist is not built; the stand-in page is embedded";

  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    const std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
    on_disk.insert(key);
    const EmbeddedFile* file = find_embedded_file(key);
    ASSERT_NE(file, nullptr) << key << " (rebuild after `npm run build`)";
    EXPECT_EQ(file->bytes, read_file(entry.path())) << key;
  }
  std::set<std::string> embedded;
  for (const EmbeddedFile& file : embedded_files()) embedded.insert(std::string(file.key));
  // Comparing whole sets also catches embedded entries that no longer exist on disk, which the
  // loop above cannot see.
  EXPECT_EQ(embedded, on_disk);
}

TEST(EmbeddedFiles, ContentTypesFollowTheExtension) {
  const struct {
    const char* key;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-C6vl0EFd.js", "text/javascript; charset=utf-8"},
      {"/assets/a.css", "text/css; charset=utf-8"},
      {"/assets/logo.PNG", "image/png"},
      {"/assets/f.woff2", "font/woff2"},
      {"/c.jpeg", "image/jpeg"},
      {"/icon.svg", "image/svg+xml"},
      {"/README", "application/octet-stream"},
      {"/.hidden", "application/octet-stream"},
      {"/dir.v2/file", "application/octet-stream"},
  };
  // The extension match ignores case (".PNG"), while a name with no extension, a name that only
  // starts with a dot, or a dot in a folder name gets the generic binary type.
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.key), c.type) << c.key;
  // Every stored entry must carry the type the function gives for its key, so the table and the
  // lookup agree.
  for (const EmbeddedFile& file : embedded_files()) EXPECT_EQ(file.content_type, content_type_for(file.key));
}

TEST(EmbeddedFiles, FindOnlyExactKeys) {
  // Lookup does no normalising: a missing leading slash, another case, trailing or doubled
  // slashes, dot segments and the empty key all find nothing.
  for (const char* key : {"index.html", "/INDEX.HTML", "/index.html/", "//index.html", "/../index.html",
                          "/assets/../index.html", "/etc/passwd", ""})
    EXPECT_EQ(find_embedded_file(key), nullptr) << key;
}

}  // namespace
}  // namespace vm::testing
