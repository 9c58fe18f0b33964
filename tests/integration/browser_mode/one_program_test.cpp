// One program per data folder, in browser mode: a second start on the folder ends with its reason
// and leaves the first untouched, a start on another folder runs beside it, and neither a killed
// program nor a restart leaves the folder to a second program.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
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
// its standard error kept in a file of its own beside `home`.
class Start {
 public:
  explicit Start(const fs::path& home)
      : home_(home),
        errors_file_(home.string() + "-" + std::to_string(++starts_) + ".err"),
        child_({VM_PROGRAM_PATH, "--browser", "--port", "0"},
               {{"XDG_DATA_HOME", (home / "data").string()}, {"HOME", home.string()}},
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

  // The flags of every descriptor the program holds on the lock file, from /proc.
  std::vector<std::string> lock_descriptor_flags() const {
    std::vector<std::string> flags;
    const fs::path fds = "/proc/" + std::to_string(child_.pid()) + "/fd";
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fds, ec)) {
      if (fs::read_symlink(fd.path(), ec) != data_dir(home_) / "vm.lock") continue;
      const std::string info =
          read_file("/proc/" + std::to_string(child_.pid()) + "/fdinfo/" + fd.path().filename().string());
      const size_t at = info.find("flags:\t");
      flags.push_back(info.substr(at + 7, info.find('\n', at) - at - 7));
    }
    return flags;
  }

  std::string errors() const { return read_file(errors_file_); }
  ChildProcess& child() { return child_; }

 private:
  static inline int starts_ = 0;
  fs::path home_;
  fs::path errors_file_;
  ChildProcess child_;
  std::optional<BrowserModeAddress> address_;
};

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

TEST(OneProgramPerFolder, AKilledProgramLeavesTheFolderFree) {
  TempDir dir;
  {
    Start first(dir / "home");
    ASSERT_TRUE(first.listening());
    kill(first.child().pid(), SIGKILL);
    EXPECT_EQ(first.child().wait(std::chrono::seconds(30)), 128 + SIGKILL);
  }
  // The lock file stays behind; it is the lock on it that counts, and that went with the process.
  EXPECT_TRUE(fs::exists(Start::data_dir(dir / "home") / "vm.lock"));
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

  Start second(dir / "home");
  EXPECT_EQ(second.child().wait(std::chrono::seconds(60)), 1);
  EXPECT_EQ(second.errors(), already_running);
  EXPECT_EQ(program.userdata_dir(), Start::data_dir(dir / "home").string());
}

}  // namespace
}  // namespace vm::testing
