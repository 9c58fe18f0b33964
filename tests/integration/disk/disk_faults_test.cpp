// A download folder on a small file system that fills up, and on one made read-only mid-run: the
// failing library ends FAILED with the system's or the tool's text, and its neighbour loses nothing.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "base/utf8.hpp"
#include "integration/pipeline/library_run_fixture.hpp"
#include "pipeline/rar_tool.hpp"
#include "pipeline/version_file.hpp"

namespace vm::testing {
namespace {

// Why this process cannot mount file systems of its own; empty when it can (see main).
std::string no_private_mounts;

std::string errno_text(int error) { return std::strerror(error); }

// Runs the hook after every status event, on the thread that emits it, so a test can change the
// disk at an exact point of the run.
class HookedShell : public RecordingShell {
 public:
  using RecordingShell::RecordingShell;
  std::function<void()> after_status;

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    RecordingShell::emit(event, payload);
    if (event == library_status_event && after_status) after_status();
  }
};

// Every regular file below `folder`, by its relative path.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = read_file(entry.path());
  return files;
}

class DiskFaultTest : public LibraryRunTest {
 protected:
  void SetUp() override {
    LibraryRunTest::SetUp();
    fs::create_directories(disk);
  }

  void TearDown() override {
    if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
    std::error_code ignored;
    for (const fs::path& folder : {disk, libraries}) fs::permissions(folder, fs::perms::owner_all, ignored);
    LibraryRunTest::TearDown();
  }

  // The download folder on a tmpfs of `bytes`; the system's text when that cannot be.
  std::string mount_small_disk(uint64_t bytes) {
    if (!no_private_mounts.empty()) return no_private_mounts;
    const std::string options = fmt::format("size={}", bytes);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, options.c_str()) != 0)
      return "mount: " + errno_text(errno);
    mounted = true;
    return use_download_folder();
  }

  // The download folder on a bind mount of itself, so it can be made read-only later.
  std::string prepare_read_only_folder() {
    if (no_private_mounts.empty()) {
      if (::mount(disk.c_str(), disk.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return "bind: " + errno_text(errno);
      mounted = true;
    } else if (::geteuid() == 0) {
      return "root ignores permission bits and " + no_private_mounts;
    }
    return use_download_folder();
  }

  // Read-only for everyone: the bind mount remounted, else (not root) the permission bits. A
  // remount waits until no file is open for writing on it, which answers EBUSY.
  int make_read_only() {
    if (mounted)
      return ::mount(nullptr, disk.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0 ? 0
                                                                                                     : errno;
    fs::permissions(disk, fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(libraries, fs::perms::owner_read | fs::perms::owner_exec);
    return 0;
  }
  int read_only_errno() const { return mounted ? EROFS : EACCES; }

  std::string use_download_folder() {
    fs::create_directories(libraries);
    if (auto stored = write_meta_value(db, "download_location", path_text(libraries)); !stored)
      return stored.error();
    return "";
  }

  // Paper Drums installed in the download folder, and every file there as it then was.
  void install_neighbour() {
    add_library(103);
    const auto outcome = run_here(103);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    neighbour = files_below(libraries);
    ASSERT_TRUE(neighbour.contains("PaperDrums.rar"));
    ASSERT_TRUE(neighbour.contains("Paper Drums/version.lib"));
  }

  void expect_neighbour_intact() {
    for (const auto& [path, bytes] : neighbour) EXPECT_TRUE(read_file(libraries / path) == bytes) << path;
    const LibraryRow row = library_row(103);
    EXPECT_EQ(row.download_state, "INSTALLED");
    EXPECT_EQ(row.install_location, path_text(libraries / "Paper Drums"));
  }

  // Leaves `bytes` free on the small disk.
  void fill_leaving(uint64_t bytes) {
    struct statvfs space {};
    ASSERT_EQ(::statvfs(disk.c_str(), &space), 0);
    const uint64_t free = uint64_t(space.f_bavail) * space.f_frsize;
    ASSERT_GT(free, bytes);
    write_file(disk / "ballast", std::string(free - bytes, '\0'));
    ASSERT_EQ(fs::file_size(disk / "ballast"), free - bytes);
  }

  uint64_t library_bytes(int64_t prod_num) {
    const auto files = load_library_files(db, prod_num);
    uint64_t total = 0;
    for (const FileRow& f : files.value()) total += uint64_t(f.file_size.value_or(0));
    return total;
  }

  size_t requests_for(const std::string& name) {
    size_t count = 0;
    for (const auto& request : get_json(url("__control/requests")))
      count += request["path"] == "/files/reg-eu-ireland/" + name;
    return count;
  }

  void expect_failed_with_display(const char* display) {
    const auto statuses = hooked.statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().payload["status"], "FAILED");
    EXPECT_EQ(statuses.back().payload["displayMessage"], display);
  }

  Result<DownloadOutcome> run_here(int64_t prod_num) { return run_library_download(on_disk, prod_num, {}); }

  const fs::path disk = dir / "disk";
  const fs::path libraries = disk / "Libraries";
  bool mounted = false;
  std::map<std::string, std::string> neighbour;
  HookedShell hooked{db};
  LibraryRunContext on_disk{hooked, runtime, download, queue, db};
};

TEST_F(DiskFaultTest, ATransferThatRunsOutOfSpaceFailsAtOnceAndResumesOnceThereIsRoom) {
  if (const auto why = mount_small_disk(8 << 20); !why.empty())
    GTEST_SKIP() << "no size-limited tmpfs here (" << why << "); the read-only folder test stands in";
  ASSERT_NO_FATAL_FAILURE(install_neighbour());
  add_library(104);
  ASSERT_NO_FATAL_FAILURE(fill_leaving(512 << 10));

  const auto outcome = run_here(104);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "download error: " + errno_text(ENOSPC));
  EXPECT_EQ(requests_for("StoneOrgan.part1.rar"), 1u) << "a local failure is not tried again";
  EXPECT_EQ(file_statuses(104)["104-1"], "DOWNLOAD-FAILED");
  EXPECT_EQ(library_row(104).download_state, "FAILED");
  expect_failed_with_display("failed");
  EXPECT_FALSE(fs::exists(libraries / "StoneOrgan.part1.rar"));
  expect_neighbour_intact();

  // The bytes that did reach the disk are sound: with room again the file resumes after them
  // and matches its checksum at the first try.
  fs::remove(disk / "ballast");
  const auto partial = fs::file_size(libraries / "StoneOrgan.part1.rar.vllib");
  EXPECT_GT(partial, 0u);
  ASSERT_EQ(post_json(url("__control/reset"), "{}").status, 200);
  const auto again = run_here(104);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(file_statuses(104)["104-1"], "UNPACKED");
  const auto requests = get_json(url("__control/requests"));
  ASSERT_EQ(requests_for("StoneOrgan.part1.rar"), 1u);
  EXPECT_EQ(requests.at(0)["headers"]["Range"], fmt::format("bytes={}-", partial)) << requests.dump();
  expect_unpacked_as_source("StoneOrgan.part1.rar", libraries);
  expect_neighbour_intact();
}

TEST_F(DiskFaultTest, AnExtractionThatRunsOutOfSpaceFailsWithTheToolsText) {
  if (const auto why = mount_small_disk(8 << 20); !why.empty())
    GTEST_SKIP() << "no size-limited tmpfs here (" << why << "); the read-only folder test stands in";
  ASSERT_NO_FATAL_FAILURE(install_neighbour());
  add_library(104);
  // Room for the download, not for what it unpacks to.
  ASSERT_NO_FATAL_FAILURE(fill_leaving(library_bytes(104) + (1 << 20)));

  const auto outcome = run_here(104);
  ASSERT_FALSE(outcome.ok());
  const std::string archive = path_text(libraries / "StoneOrgan.part1.rar");
  const std::string& error = outcome.error();
  EXPECT_TRUE(error.starts_with("unrar exited with exit code: ")) << error;
  EXPECT_NE(error.find("Write error"), std::string::npos) << error;
  EXPECT_TRUE(error.ends_with("% into " + archive + ")") ||
              error.ends_with("(nothing extracted from " + archive + ")"))
      << error;
  EXPECT_EQ(file_statuses(104), (std::map<std::string, std::string>{{"104-1", "UNPACKING-FAILED"},
                                                                    {"104-2", "DOWNLOADED-VERIFIED"}}));
  const LibraryRow row = library_row(104);
  EXPECT_EQ(row.download_state, "FAILED");
  EXPECT_FALSE(row.install_location.has_value());
  expect_failed_with_display("failed");
  expect_neighbour_intact();

  // What the tool left behind is whole: the file it could not finish is gone.
  const auto listing = list_archive_blocking(libraries / "StoneOrgan.part1.rar");
  ASSERT_TRUE(listing.ok()) << listing.error();
  std::map<std::string, uint64_t> listed;
  for (const ArchiveEntry& entry : listing->entries) listed[entry.name] = entry.size;
  for (const auto& [path, bytes] : files_below(libraries / "Stone Organ"))
    EXPECT_EQ(bytes.size(), listed["Stone Organ/" + path]) << path << " is not whole";
}

TEST_F(DiskFaultTest, AVersionFileThatDoesNotFitLeavesTheEarlierOneOrNone) {
  if (const auto why = mount_small_disk(1 << 20); !why.empty())
    GTEST_SKIP() << "no size-limited tmpfs here (" << why << ")";
  const VersionFile larger{7, std::string(3 * 4096, 'n'), "1.1.0", "1.1"};
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "over an earlier file" : "a first file");
    const fs::path folder = libraries / (earlier ? "Kept" : "New");
    fs::create_directories(folder);
    if (earlier) {
      ASSERT_TRUE(write_version_file(folder, {7, "Organ", "1.0.0", "1.0"}));
    }
    const auto before = files_below(folder);
    ASSERT_NO_FATAL_FAILURE(fill_leaving(0));

    const auto written = write_version_file(folder, larger);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(),
              "cannot write " + path_text(folder / "version.lib") + ": " + errno_text(ENOSPC));
    EXPECT_TRUE(files_below(folder) == before) << "the folder changed";
    fs::remove(disk / "ballast");
  }
}

TEST_F(DiskFaultTest, AFolderMadeReadOnlyMidRunFailsTheNextFile) {
  if (const auto why = prepare_read_only_folder(); !why.empty())
    GTEST_SKIP() << "cannot make a folder read-only here: " << why;
  ASSERT_NO_FATAL_FAILURE(install_neighbour());
  add_library(101);
  // Once the first volume is stored; the remount waits for no file to be open for writing.
  bool read_only = false;
  hooked.after_status = [&] {
    if (!read_only && file_statuses(101)["101-1"] == "DOWNLOADED-VERIFIED") read_only = make_read_only() == 0;
  };

  const auto outcome = run_here(101);
  ASSERT_TRUE(read_only);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "download error: " + errno_text(read_only_errno()));
  EXPECT_EQ(requests_for("GlassHarp.part2.rar"), 1u);
  EXPECT_EQ(file_statuses(101)["101-2"], "DOWNLOAD-FAILED");
  EXPECT_EQ(library_row(101).download_state, "FAILED");
  expect_failed_with_display("failed");
  expect_neighbour_intact();
}

}  // namespace
}  // namespace vm::testing

// The tests mount file systems: a mount namespace of this process's own keeps them from the
// machine and takes them away when it ends. It is entered while only this thread exists, since
// threads started later share their starter's namespace and those started earlier would not.
int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNS) != 0)
    vm::testing::no_private_mounts = "unshare: " + vm::testing::errno_text(errno);
  else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    vm::testing::no_private_mounts = "private mounts: " + vm::testing::errno_text(errno);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
