// The asset scope serves files under the data folder and refuses every way out of it: a plain
// outside path, "..", and links that lead outside, without reading the outside file.

#include "platform/asset_scope.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace vm::testing {
namespace {

namespace fs = std::filesystem;

class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data" / "covers");
    fs::create_directories(dir_ / "outside");
    write_file(dir_ / "data" / "covers" / "1.png", "inside png");
    write_file(dir_ / "outside" / "secret.jpg", "outside bytes");
    fs::create_symlink(dir_ / "outside" / "secret.jpg", dir_ / "data" / "covers" / "link-out.jpg");
    fs::create_symlink(dir_ / "outside", dir_ / "data" / "dir-out");
    fs::create_symlink(dir_ / "data" / "covers" / "1.png", dir_ / "data" / "link-in.png");
    auto scope = AssetScope::open(dir_ / "data");
    ASSERT_TRUE(scope) << scope.error();
    scope_.emplace(std::move(*scope));
  }

  TempDir dir_;
  std::optional<AssetScope> scope_;
};

TEST_F(AssetScopeTest, ServesFilesUnderTheFolderWithTheirType) {
  const auto direct = scope_->load(dir_ / "data" / "covers" / "1.png");
  ASSERT_EQ(direct.status, AssetLoad::Status::ok);
  EXPECT_EQ(direct.bytes, "inside png");
  EXPECT_EQ(direct.content_type, "image/png");
  // A link that stays inside resolves to its target.
  EXPECT_EQ(scope_->load(dir_ / "data" / "link-in.png").status, AssetLoad::Status::ok);
}

TEST_F(AssetScopeTest, RefusesEveryWayOut) {
  const fs::path secret = dir_ / "outside" / "secret.jpg";
  const struct {
    const char* name;
    fs::path path;
  } cases[] = {
      {"outside folder", secret},
      {"dot-dot", dir_ / "data" / ".." / "outside" / "secret.jpg"},
      {"dot-dot that stays inside", dir_ / "data" / "covers" / ".." / "covers" / "1.png"},
      {"file link out", dir_ / "data" / "covers" / "link-out.jpg"},
      {"folder link out", dir_ / "data" / "dir-out" / "secret.jpg"},
      {"relative", "covers/1.png"},
      {"the folder itself", dir_ / "data"},
      {"a sibling with the folder's name as prefix", dir_ / "data-other" / "x.png"},
  };
  for (const auto& c : cases) {
    const auto load = scope_->load(c.path);
    EXPECT_EQ(load.status, AssetLoad::Status::refused) << c.name;
    EXPECT_TRUE(load.bytes.empty()) << c.name;
  }
}

TEST_F(AssetScopeTest, MissingFilesAndFoldersInsideAreNotFound) {
  EXPECT_EQ(scope_->load(dir_ / "data" / "covers" / "none.png").status, AssetLoad::Status::not_found);
  EXPECT_EQ(scope_->load(dir_ / "data" / "covers").status, AssetLoad::Status::not_found);
}

TEST(AssetAddress, DecodesBothEncodingsOfThePath) {
  EXPECT_EQ(asset_path_from_address_path("/%2Fhome%2Fa%20b.png"), fs::path("/home/a b.png"));
  EXPECT_EQ(asset_path_from_address_path("/home/a%20b.png"), fs::path("/home/a b.png"));
  EXPECT_EQ(asset_path_from_address_path("/%2Fhome%2"), std::nullopt);
  EXPECT_EQ(asset_path_from_address_path("/%2Fhome%00x"), std::nullopt);
  EXPECT_EQ(asset_path_from_address_path("/%zz"), std::nullopt);
}

}  // namespace
}  // namespace vm::testing
