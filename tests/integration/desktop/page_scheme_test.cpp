// What the window's two schemes answer: each embedded key with its type, 404 for anything else,
// and asset addresses only inside the data folder.

#include "platform/gtk/page_scheme.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vm::testing {
namespace {

// encodeURIComponent's form of a path.
std::string replace_slashes(std::string path) {
  // Builds the result one character at a time, turning each '/' into "%2F" and keeping every other
  // character, so "/tmp/a" becomes "%2Ftmp%2Fa".
  std::string out;
  for (const char c : path) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

// The data folder holds cover.jpg while other.jpg sits one level up beside it, so the asset tests
// can compare a file inside the folder with one outside it.
class PageSchemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "data");
    write_file(dir_ / "data" / "cover.jpg", "jpeg bytes");
    write_file(dir_ / "other.jpg", "other bytes");
    source_.files = embedded_files();
    source_.data_dir = dir_ / "data";
  }
  TempDir dir_;
  gtk::PageSource source_;
};

TEST_F(PageSchemeTest, ServesEveryEmbeddedKeyAndNothingElse) {
  for (const EmbeddedFile& file : embedded_files()) {
    const auto answer = gtk::answer_page_address(source_, "valdrin://app" + std::string(file.key));
    EXPECT_EQ(answer.status, 200) << file.key;
    EXPECT_EQ(answer.content_type, file.content_type) << file.key;
    EXPECT_EQ(answer.bytes(), file.bytes) << file.key;
  }
  EXPECT_EQ(gtk::answer_page_address(source_, "valdrin://app/").bytes(),
            find_embedded_file("/index.html")->bytes);
  // These cover an unknown name, a raw and a percent-encoded "..", another host and an encoded NUL
  // after a real key; each expects 404, not 403.
  for (const char* address :
       {"valdrin://app/missing.js", "valdrin://app/../etc/passwd", "valdrin://app/%2e%2e/x",
        "valdrin://other/index.html", "valdrin://app/index.html%00"})
    EXPECT_EQ(gtk::answer_page_address(source_, address).status, 404) << address;
}

TEST_F(PageSchemeTest, AssetAddressesReachOnlyTheDataFolder) {
  const auto inside = gtk::answer_page_address(
      source_, "valdrin-asset://localhost/" + replace_slashes((dir_ / "data" / "cover.jpg").string()));
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.content_type, "image/jpeg");
  EXPECT_EQ(inside.bytes(), "jpeg bytes");
  EXPECT_EQ(
      gtk::answer_page_address(source_, "valdrin-asset://localhost" + (dir_ / "other.jpg").string()).status,
      403);
  // The text starts inside the data folder, but ".." leads out of it, so the answer must depend on
  // where the path ends up, not on its prefix.
  EXPECT_EQ(gtk::answer_page_address(
                source_, "valdrin-asset://localhost" + (dir_ / "data" / ".." / "other.jpg").string())
                .status,
            403);
  // A path inside the folder whose file does not exist gets 404, not 403.
  EXPECT_EQ(
      gtk::answer_page_address(source_, "valdrin-asset://localhost" + (dir_ / "data" / "none.jpg").string())
          .status,
      404);
}

}  // namespace
}  // namespace vm::testing
