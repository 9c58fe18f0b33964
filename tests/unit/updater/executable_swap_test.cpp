// Replacing the executable: the new bytes under the old name with the old permissions, a
// running copy unharmed, and a folder that cannot be written left exactly as it was.

#include "updater/executable_swap.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "support/temp_dir.hpp"

namespace vm {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat s {};
  return ::stat(path.c_str(), &s) == 0 ? (s.st_mode & 07777) : 0;
}

TEST(ExecutableSwap, PutsTheNewBytesUnderTheOldNameWithTheOldMode) {
  const TempDir dir;
  const auto program = dir / "valdrin-manager";
  write_file(program, "old program");
  ASSERT_EQ(::chmod(program.c_str(), 0751), 0);
  // A process that has the old file open keeps reading the old bytes, as a running image does.
  const int reader = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  std::string update(300 * 1024, '\0');
  for (size_t i = 0; i < update.size(); ++i) update[i] = static_cast<char>(i * 7 + 3);
  const auto replaced = replace_executable(program, update);
  ASSERT_TRUE(replaced) << replaced.error();

  EXPECT_EQ(read_file(program), update);
  EXPECT_EQ(mode_of(program), 0751u);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"valdrin-manager"});
  char old[16] = {};
  EXPECT_EQ(::pread(reader, old, sizeof old, 0), 11);
  EXPECT_STREQ(old, "old program");
  ::close(reader);
}

TEST(ExecutableSwap, AMissingExecutableIsNamedAndNothingIsWritten) {
  const TempDir dir;
  const auto replaced = replace_executable(dir / "gone", "bytes");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "cannot read " + (dir / "gone").string() + ": No such file or directory");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// Runs the replacement in a child whose view of `folder` is read-only: a read-only bind mount in
// a mount namespace of its own, which holds even for root, for whom permission bits do not.
std::string replace_in_read_only_folder(const std::filesystem::path& folder,
                                        const std::filesystem::path& program) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    std::string text;
    const bool isolated =
        ::unshare(::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
        ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    if (!isolated) {
      text = "cannot make the folder read-only here";
    } else {
      const auto replaced = replace_executable(program, "new program");
      text = replaced ? "replaced" : replaced.error();
    }
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return text;
}

TEST(ExecutableSwap, AFolderThatCannotBeWrittenIsReportedAndLeftAlone) {
  const TempDir dir;
  const auto folder = dir / "system-wide";
  std::filesystem::create_directory(folder);
  const auto program = folder / "valdrin-manager";
  write_file(program, "old program");

  const std::string error = replace_in_read_only_folder(folder, program);
  if (error == "cannot make the folder read-only here") GTEST_SKIP() << error;
  EXPECT_TRUE(error.starts_with("the program's folder " + folder.string() + " cannot be written (")) << error;
  EXPECT_TRUE(
      error.ends_with("); an installation for all users is updated by its administrator or package manager"))
      << error;
  EXPECT_EQ(read_file(program), "old program");
  EXPECT_EQ(names_in(folder), std::set<std::string>{"valdrin-manager"});
}

}  // namespace
}  // namespace vm
