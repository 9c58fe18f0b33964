// The asset scope serves files under the data folder and refuses every way out of it: a plain
// outside path, "..", and links that lead outside, without reading the outside file.

#include "platform/asset_scope.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace vm::testing {
namespace {

namespace fs = std::filesystem;

// Builds a tree in a fresh temporary folder: data/covers/1.png inside, outside/secret.jpg beyond
// it, and three links from inside data: one to the outside file, one to the whole outside folder,
// and one to 1.png that stays inside.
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
    // The scope is opened only after the files and links exist. If opening fails, SetUp stops the
    // test and prints the error.
    auto scope = AssetScope::open(dir_ / "data");
    ASSERT_TRUE(scope) << scope.error();
    scope_.emplace(std::move(*scope));
  }

  TempDir dir_;
  // Held in an optional so SetUp can fill it from the result of open(). Every test after SetUp can
  // use it through ->.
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

// Each case must be refused and give no bytes. "dot-dot that stays inside" still leads to 1.png,
// yet it is refused, so any ".." is refused rather than resolved. The "data-other" case catches a
// check that only compares the leading characters, since "data" is a prefix of "data-other".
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
  // Each failure message carries the case's name, so a failing case can be told apart in the loop.
  for (const auto& c : cases) {
    const auto load = scope_->load(c.path);
    EXPECT_EQ(load.status, AssetLoad::Status::refused) << c.name;
    EXPECT_TRUE(load.bytes.empty()) << c.name;
  }
}

// How many opens and reads of files in `folder` the kernel reported since the watch began.
class FileUseWatch {
 public:
  // IN_NONBLOCK lets uses() stop once the queue is empty instead of blocking. If inotify_init1
  // fails, fd_ stays negative and watching() reports it. The result of inotify_add_watch is not
  // checked.
  explicit FileUseWatch(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~FileUseWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool watching() const { return fd_ >= 0; }
  // Drains every queued event. The loop reads until read returns 0, or -1 with EAGAIN once the
  // nonblocking queue is empty. Each record is a header plus len name bytes, so a record with a
  // 16-byte name moves at by sizeof(inotify_event) + 16. Events marked IN_ISDIR concern the
  // watched folder itself, so only file opens and reads are counted.
  int uses() {
    // Aligned so the cast at offset 0 yields a properly aligned inotify_event.
    alignas(inotify_event) std::array<char, 4096> buffer;
    int count = 0;
    for (ssize_t n; (n = ::read(fd_, buffer.data(), buffer.size())) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        count += (event->mask & IN_ISDIR) ? 0 : 1;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count;
  }

 private:
  int fd_;
};

// Starts watching outside before any load, so an open or read that a refused load made would be
// counted.
TEST_F(AssetScopeTest, RefusedPathsAreNeverOpened) {
  FileUseWatch watch(dir_ / "outside");
  ASSERT_TRUE(watch.watching());
  for (const fs::path& path :
       {dir_ / "outside" / "secret.jpg", dir_ / "data" / ".." / "outside" / "secret.jpg",
        dir_ / "data" / "covers" / "link-out.jpg", dir_ / "data" / "dir-out" / "secret.jpg"})
    EXPECT_EQ(scope_->load(path).status, AssetLoad::Status::refused) << path;
  // uses() empties the queue, so the next count sees only what happens after this line.
  EXPECT_EQ(watch.uses(), 0);
  // The watch does see a read of the file.
  EXPECT_EQ(read_file(dir_ / "outside" / "secret.jpg"), "outside bytes");
  // A nonzero count here shows the watch works, so the earlier zero is not the result of a dead
  // watch.
  EXPECT_GT(watch.uses(), 0);
}

// A missing file and a folder inside data both give not_found. The data folder itself is refused
// instead, as RefusesEveryWayOut shows.
TEST_F(AssetScopeTest, MissingFilesAndFoldersInsideAreNotFound) {
  EXPECT_EQ(scope_->load(dir_ / "data" / "covers" / "none.png").status, AssetLoad::Status::not_found);
  EXPECT_EQ(scope_->load(dir_ / "data" / "covers").status, AssetLoad::Status::not_found);
}

// The path is accepted with its slashes either encoded as %2F or written plainly. A cut-off escape
// ("%2"), an escaped NUL ("%00") and non-hex digits ("%zz") each give nullopt.
TEST(AssetAddress, DecodesBothEncodingsOfThePath) {
  EXPECT_EQ(asset_path_from_address_path("/%2Fhome%2Fa%20b.png"), fs::path("/home/a b.png"));
  EXPECT_EQ(asset_path_from_address_path("/home/a%20b.png"), fs::path("/home/a b.png"));
  EXPECT_EQ(asset_path_from_address_path("/%2Fhome%2"), std::nullopt);
  EXPECT_EQ(asset_path_from_address_path("/%2Fhome%00x"), std::nullopt);
  EXPECT_EQ(asset_path_from_address_path("/%zz"), std::nullopt);
}

}  // namespace
}  // namespace vm::testing
