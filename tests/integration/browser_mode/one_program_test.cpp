// One program per data folder, in browser mode: a second start on the folder ends with its reason
// and leaves the first untouched whatever lies in the folder, a start on another folder runs beside
// it, and neither a killed program nor a restart leaves the folder to a second program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/browser_mode_address.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace vm::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* already_running = "Valdrin Manager is already running\n";

// One start of the program in browser mode on `home`, its data folder `home`/data/<identifier>,
// its standard error kept in a file of its own beside `home`; `wrapper` is a command line the
// program runs under, `environment` what it finds in its environment besides.
class Start {
 public:
  explicit Start(const fs::path& home, std::vector<std::string> wrapper = {},
                 ChildProcess::Environment environment = {})
      : home_(home),
        errors_file_(home.string() + "-" + std::to_string(++starts_) + ".err"),
        child_(with_program(std::move(wrapper)), with_home(home, std::move(environment)),
               errors_file_.string()) {}

  static fs::path data_dir(const fs::path& home) { return home / "data" / "com.valdrinaudio.manager"; }

  // Reads the next ready line: the first start's, or the one a restart prints.
  bool listening() {
    address_ = read_browser_mode_address(child_.read_line());
    return address_.has_value();
  }

  // The data folder the running program answers with, or the status of a failed call.
  std::string userdata_dir() const {
    if (!address_) return "not listening";
    httplib::Client client("127.0.0.1", address_->port);
    client.set_read_timeout(std::chrono::seconds(30));
    const auto r = client.Post("/__bridge/invoke/userdata_dir", {{"X-Valdrin-Key", address_->key}}, "{}",
                               "application/json");
    if (!r) return "no answer";
    if (r->status != 200) return "status " + std::to_string(r->status);
    return nlohmann::json::parse(r->body).get<std::string>();
  }

  // Calls restart_app, whose process is replaced before it can answer.
  void restart() const {
    httplib::Client client("127.0.0.1", address_->port);
    client.set_read_timeout(std::chrono::seconds(5));
    client.Post("/__bridge/invoke/restart_app", {{"X-Valdrin-Key", address_->key}}, "{}", "application/json");
  }

  // The flags of every descriptor through which the program holds a lock on `file`, its data
  // folder unless named, from /proc.
  std::vector<std::string> lock_descriptor_flags(fs::path file = {}) const {
    if (file.empty()) file = data_dir(home_);
    std::vector<std::string> flags;
    const fs::path fds = "/proc/" + std::to_string(child_.pid()) + "/fd";
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fds, ec)) {
      if (fs::read_symlink(fd.path(), ec) != file) continue;
      const std::string info =
          read_file("/proc/" + std::to_string(child_.pid()) + "/fdinfo/" + fd.path().filename().string());
      if (info.find("FLOCK") == std::string::npos) continue;
      const size_t at = info.find("flags:\t");
      flags.push_back(info.substr(at + 7, info.find('\n', at) - at - 7));
    }
    return flags;
  }

  std::string errors() const { return read_file(errors_file_); }
  ChildProcess& child() { return child_; }

 private:
  static std::vector<std::string> with_program(std::vector<std::string> wrapper) {
    wrapper.insert(wrapper.end(), {VM_PROGRAM_PATH, "--browser", "--port", "0"});
    return wrapper;
  }
  static ChildProcess::Environment with_home(const fs::path& home, ChildProcess::Environment environment) {
    environment.insert({{"XDG_DATA_HOME", (home / "data").string()}, {"HOME", home.string()}});
    return environment;
  }

  static inline int starts_ = 0;
  fs::path home_;
  fs::path errors_file_;
  ChildProcess child_;
  std::optional<BrowserModeAddress> address_;
};

// A second start on `home` while a program runs there: it ends with status 1 and the reason.
void expect_kept_out(const fs::path& home, std::vector<std::string> wrapper = {}) {
  Start second(home, std::move(wrapper));
  EXPECT_EQ(second.child().wait(std::chrono::seconds(60)), 1);
  EXPECT_EQ(second.errors(), already_running);
}

// Whether a descriptor's octal flags from fdinfo carry O_CLOEXEC (02000000).
bool closes_on_exec(const std::string& octal_flags) {
  return (std::stoul(octal_flags, nullptr, 8) & 02000000) != 0;
}

TEST(OneProgramPerFolder, ASecondStartOnTheFolderEndsWhileOneOnAnotherFolderRuns) {
  TempDir dir;
  Start first(dir / "home");
  ASSERT_TRUE(first.listening());

  const struct {
    const char* name;
    fs::path home;
    bool runs;
  } cases[] = {
      {"the same folder", dir / "home", false},
      {"another folder", dir / "other", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start second(c.home);
    if (c.runs) {
      ASSERT_TRUE(second.listening());
      EXPECT_EQ(second.userdata_dir(), Start::data_dir(c.home).string());
    } else {
      EXPECT_EQ(second.child().wait(std::chrono::seconds(60)), 1);
      EXPECT_EQ(second.errors(), already_running);
    }
  }
  // The first never noticed.
  EXPECT_EQ(first.userdata_dir(), Start::data_dir(dir / "home").string());
  EXPECT_FALSE(first.child().wait(std::chrono::milliseconds(0)).has_value());
  EXPECT_EQ(first.errors(), "");
}

// Earlier versions locked a file "vm.lock" in the folder, which could be a link, another user's
// file, or deleted under the running program; none of these lets a second start in now.
TEST(OneProgramPerFolder, NoFileInTheFolderLetsASecondStartIn) {
  const bool root = ::geteuid() == 0;
  // As root, a file of another user is out of reach only without the power to override modes.
  const std::vector<std::string> without_override{"/usr/bin/setpriv",
                                                  "--bounding-set=-dac_override,-dac_read_search", "--"};
  const struct {
    const char* name;
    std::function<void(const fs::path& lock_file, const fs::path& outside)> before;
    bool delete_while_running = false;
    std::vector<std::string> wrapper = {};
  } cases[] = {
      {"a link to a file outside the folder",
       [](const fs::path& lock_file, const fs::path& outside) { fs::create_symlink(outside, lock_file); }},
      {"a file of another user",
       [](const fs::path& lock_file, const fs::path&) {
         write_file(lock_file, "");
         const passwd* nobody = ::getpwnam("nobody");
         ASSERT_NE(nobody, nullptr);
         ASSERT_EQ(::chown(lock_file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         fs::permissions(lock_file, fs::perms::owner_read | fs::perms::owner_write);
       },
       false, without_override},
      {"a file deleted while the first program runs",
       [](const fs::path& lock_file, const fs::path&) { write_file(lock_file, ""); }, true},
  };
  const char* skipped = nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.wrapper.empty() && !root) {
      skipped = c.name;
      continue;
    }
    TempDir dir;
    const fs::path lock_file = Start::data_dir(dir / "home") / "vm.lock";
    const fs::path outside = dir / "outside.txt";
    write_file(outside, "not the program's");
    fs::permissions(outside, fs::perms::owner_read | fs::perms::group_read);
    fs::create_directories(lock_file.parent_path());
    fs::permissions(lock_file.parent_path(), fs::perms::owner_all);
    c.before(lock_file, outside);

    Start first(dir / "home", c.wrapper);
    ASSERT_TRUE(first.listening()) << first.errors();
    if (c.delete_while_running) fs::remove(lock_file);
    expect_kept_out(dir / "home", c.wrapper);

    EXPECT_EQ(first.userdata_dir(), Start::data_dir(dir / "home").string());
    EXPECT_FALSE(first.child().wait(std::chrono::milliseconds(0)).has_value());
    EXPECT_EQ(first.errors(), "");
    // What the link pointed at is as it was.
    EXPECT_EQ(read_file(outside), "not the program's");
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms::owner_read | fs::perms::group_read);
  }
  if (skipped) GTEST_SKIP() << "not tried: " << skipped << " (only root can give a file to another user)";
}

TEST(OneProgramPerFolder, AKilledProgramLeavesTheFolderFree) {
  TempDir dir;
  std::error_code ec;
  {
    Start first(dir / "home");
    ASSERT_TRUE(first.listening());
    kill(first.child().pid(), SIGKILL);
    EXPECT_EQ(first.child().wait(std::chrono::seconds(30)), 128 + SIGKILL);
  }
  // The lock is on the folder and went with the process; no lock file is left behind.
  EXPECT_FALSE(fs::exists(Start::data_dir(dir / "home") / "vm.lock", ec));
  Start next(dir / "home");
  ASSERT_TRUE(next.listening()) << next.errors();
  EXPECT_EQ(next.userdata_dir(), Start::data_dir(dir / "home").string());
}

TEST(OneProgramPerFolder, ARestartedProgramComesUpAndStillHoldsTheFolder) {
  TempDir dir;
  Start program(dir / "home");
  ASSERT_TRUE(program.listening());
  // One descriptor on the lock, closed on exec so that no child program (the RAR tool, the
  // opener) keeps the folder locked after the program is gone.
  auto flags = program.lock_descriptor_flags();
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_TRUE(closes_on_exec(flags[0])) << flags[0];

  program.restart();
  // The same process, a new image: it prints its ready line again and answers.
  ASSERT_TRUE(program.listening()) << program.errors();
  EXPECT_EQ(program.userdata_dir(), Start::data_dir(dir / "home").string());
  EXPECT_EQ(program.errors(), "");
  flags = program.lock_descriptor_flags();
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_TRUE(closes_on_exec(flags[0])) << flags[0];

  expect_kept_out(dir / "home");
  EXPECT_EQ(program.userdata_dir(), Start::data_dir(dir / "home").string());
}

// A self-update from a version that locked the file "vm.lock" hands that file's descriptor to the
// restart instead of the folder's.
TEST(OneProgramPerFolder, AfterARestartFromAVersionThatLockedAFileTheFolderIsHeldToo) {
  TempDir dir;
  const fs::path lock_file = Start::data_dir(dir / "home") / "vm.lock";
  fs::create_directories(lock_file.parent_path());
  const int handed_over = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(handed_over, 3);
  ASSERT_EQ(::flock(handed_over, LOCK_EX | LOCK_NB), 0);
  Start program(dir / "home", {}, {{"VLDX_HANDED_OVER_FD", std::to_string(handed_over)}});
  ::close(handed_over);
  ASSERT_TRUE(program.listening()) << program.errors();
  EXPECT_EQ(program.errors(), "");
  // The folder is locked now, and the file stays locked while the program runs, keeping that
  // version's starts out too; neither descriptor lives on in a child.
  for (const fs::path& locked : {Start::data_dir(dir / "home"), lock_file}) {
    SCOPED_TRACE(locked.filename().string());
    const auto flags = program.lock_descriptor_flags(locked);
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_TRUE(closes_on_exec(flags[0])) << flags[0];
  }

  expect_kept_out(dir / "home");
  EXPECT_EQ(program.userdata_dir(), Start::data_dir(dir / "home").string());
}

}  // namespace
}  // namespace vm::testing
