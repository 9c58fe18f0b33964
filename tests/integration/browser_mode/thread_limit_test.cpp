// The program under a real process limit: a start that cannot get its threads ends with exit code
// 1 and one line saying why, never by a signal and never hanging, whichever of its threads fails.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unused_user.hpp"

namespace vm::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* setpriv = "/usr/bin/setpriv";
constexpr const char* prlimit = "/usr/bin/prlimit";

// Runs `argv` as `user` with at most `processes` threads and processes for that user; answers its
// exit code (128 + signal when a signal ended it), or -1 when it is still running after 2 minutes.
int run_limited(uid_t user, int processes, std::vector<std::string> argv, const fs::path& home,
                const fs::path& errors) {
  const std::string id = std::to_string(user);
  argv.insert(argv.begin(), {setpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups", prlimit,
                             "--nproc=" + std::to_string(processes)});
  ChildProcess child(argv, {{"HOME", home.string()}, {"XDG_DATA_HOME", (home / "data").string()}},
                     errors.string());
  return child.wait(std::chrono::minutes(2)).value_or(-1);
}

class StartShortOfThreads : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "setting another user's process limit needs root";
    if (access(setpriv, X_OK) != 0 || access(prlimit, X_OK) != 0)
      GTEST_SKIP() << "setpriv or prlimit is missing";
    user_ = unused_user();
    fs::create_directory(dir_ / "home");
    ASSERT_EQ(chown((dir_ / "home").c_str(), user_, user_), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    // A checkout in a folder only root may enter cannot be run as another user.
    if (run_limited(user_, 100, {"/usr/bin/test", "-x", VM_PROGRAM_PATH}, dir_ / "home",
                    dir_ / "probe.err") != 0)
      GTEST_SKIP() << "an unprivileged user cannot run " << VM_PROGRAM_PATH;
  }

  TempDir dir_;
  uid_t user_ = 0;
};

TEST_P(StartShortOfThreads, EndsWithExitCodeOneAndTheReason) {
  const fs::path errors = dir_ / "program.err";
  const int code =
      run_limited(user_, GetParam(), {VM_PROGRAM_PATH, "--browser", "--port", "0"}, dir_ / "home", errors);
  EXPECT_EQ(code, 1) << (code < 0 ? "still running" : code > 128 ? "ended by a signal" : "another exit code");
  EXPECT_EQ(read_file(errors),
            "cannot start Valdrin Manager: no thread could be started: Resource temporarily unavailable\n");
}

// The main thread alone: the check before the libraries load, whose initialisers start a thread;
// a few: the task pool without its resting threads and no blocking thread; the task pool's resting
// threads and part of the blocking pool.
INSTANTIATE_TEST_SUITE_P(
    Limits, StartShortOfThreads,
    ::testing::Values(1, 5, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 4));

}  // namespace
}  // namespace vm::testing
