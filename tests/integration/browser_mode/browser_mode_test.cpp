// The program itself in browser mode, driven from outside over loopback HTTP: the start line,
// command answers of each kind, requests that the guards must stop before any command runs, and
// the open-file limit it raises for its connections, which the window leaves alone.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/deployment.hpp"
#include "platform/http/browser_shell.hpp"
#include "support/browser_mode_address.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace vm {
namespace {

using testing::ChildProcess;
using testing::read_file;
using testing::TempDir;

// One run of the program for the whole suite; starting it under the sanitizers takes a while.
class BrowserModeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_.emplace();
    program_.emplace(std::vector<std::string>{VM_PROGRAM_PATH, "--browser", "--port", "0"},
                     ChildProcess::Environment{{"XDG_DATA_HOME", (*home_ / "data").string()},
                                               {"HOME", home_->path().string()}});
    ASSERT_TRUE(program_->started()) << "cannot start " << VM_PROGRAM_PATH;

    const std::string line = program_->read_line();
    const auto address = testing::read_browser_mode_address(line);
    ASSERT_TRUE(address) << line;
    port_ = address->port;
    key_ = address->key;
  }

  static void TearDownTestSuite() {
    program_.reset();
    home_.reset();
  }

  void SetUp() override {
    ASSERT_GT(port_, 0) << "the program did not start";
    client_.emplace("127.0.0.1", port_);
    client_->set_read_timeout(std::chrono::seconds(30));
  }

  static httplib::Headers keyed(httplib::Headers more = {}) {
    more.emplace("X-Valdrin-Key", key_);
    return more;
  }

  httplib::Result invoke(const std::string& name, const nlohmann::json& args,
                         const httplib::Headers& headers = keyed()) {
    return client_->Post(("/__bridge/invoke/" + name).c_str(), headers, args.dump(), "application/json");
  }

  static std::filesystem::path support_log() {
    return *home_ / "data" / std::string(config::application_identifier) / "vm.log";
  }

  static inline std::optional<TempDir> home_;
  static inline std::optional<ChildProcess> program_;
  static inline int port_ = 0;
  static inline std::string key_;
  std::optional<httplib::Client> client_;
};

TEST_F(BrowserModeTest, ReadEulaAnswersTheLicenceByteForByte) {
  const auto r = invoke("read_eula", nlohmann::json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  const std::string text = nlohmann::json::parse(r->body).get<std::string>();
  EXPECT_EQ(text, read_file(std::filesystem::path(VM_SOURCE_DIR) / "config" / "licence.txt"));
  EXPECT_NE(text.find("\r\n"), std::string::npos);
  EXPECT_NE(text.find("\xE2\x82\xAC"), std::string::npos) << "the euro sign";
}

TEST_F(BrowserModeTest, UnknownNamesAndBadArgumentsAreRefusedWithTheirStatus) {
  struct Case {
    std::string name;
    nlohmann::json args;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"no_such_command", nlohmann::json::object(), 404, "command no_such_command not found"},
      {"READ_EULA", nlohmann::json::object(), 404, "command READ_EULA not found"},
      {"log_message",
       {{"level", "INFO"}},
       400,
       "invalid args `message` for command `log_message`: command log_message missing required key message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = invoke(c.name, c.args);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(nlohmann::json::parse(r->body), c.answer);
  }
}

TEST_F(BrowserModeTest, ForeignRequestsReachNoCommand) {
  const std::string port = std::to_string(port_);
  struct Case {
    const char* what;
    httplib::Headers headers;
  };
  const Case cases[] = {
      {"no key", {}},
      {"a wrong key", {{"X-Valdrin-Key", std::string(64, '0')}}},
      {"a host name for loopback", keyed({{"Host", "localhost:" + port}})},
      {"a foreign origin", keyed({{"Origin", "http://evil.example"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = invoke("log_message", {{"level", "GUARD"}, {"message", c.what}}, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
  }
  // A good call goes through and lands in the log, so the log would show any call let through.
  const auto good = invoke("log_message", {{"level", "GUARD"}, {"message", "let through"}});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  EXPECT_EQ(good->body, "null");
  const std::string log = read_file(support_log());
  EXPECT_NE(log.find("let through"), std::string::npos);
  for (const Case& c : cases) EXPECT_EQ(log.find(c.what), std::string::npos) << c.what;
}

TEST_F(BrowserModeTest, MinimizeIsAcceptedAndDoesNothingButNeedsTheKey) {
  const auto refused = client_->Post("/__bridge/window/minimize", httplib::Headers{}, "", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  const auto r = client_->Post("/__bridge/window/minimize", keyed(), "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The program still answers.
  const auto after = invoke("userdata_dir", nlohmann::json::object());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST(BrowserModeWindow, CloseEndsTheProgramButOnlyWithTheKey) {
  TempDir home;
  ChildProcess program(
      {VM_PROGRAM_PATH, "--browser", "--port", "0"},
      ChildProcess::Environment{{"XDG_DATA_HOME", (home / "data").string()}, {"HOME", home.path().string()}});
  ASSERT_TRUE(program.started());
  const std::string line = program.read_line();
  const auto address = testing::read_browser_mode_address(line);
  ASSERT_TRUE(address) << line;
  httplib::Client client("127.0.0.1", address->port);
  client.set_read_timeout(std::chrono::seconds(30));

  const auto refused = client.Post("/__bridge/window/close", httplib::Headers{}, "", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_FALSE(program.wait(std::chrono::milliseconds(300)).has_value());

  const auto r = client.Post("/__bridge/window/close", httplib::Headers{{"X-Valdrin-Key", address->key}}, "",
                             "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(program.wait(std::chrono::seconds(30)), 0);
}

// The soft and the hard limit on open files of a running process, as /proc shows them.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// A display that no X server here serves: a start for the window then ends at once, having shown
// none among the windows of other tests.
std::string unserved_display() {
  int n = 4242;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) ++n;
  return ":" + std::to_string(n);
}

// Only browser mode raises its soft limit, and only as far as its connections and the program's
// own files want: every program it starts inherits the limit.
TEST(BrowserModeOpenFiles, OnlyBrowserModeRaisesItsSoftLimitAndOnlyAsFarAsItUses) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  constexpr rlim_t wanted = BrowserShell::wanted_open_files;
  struct Case {
    const char* what;
    bool browser;
    rlim_t soft, hard;
    rlim_t raised;       // the soft limit the program runs with
    const char* unless;  // why the case cannot run here, or nullptr
  };
  const bool high = own.rlim_max > wanted;
  const char* const not_high = "the hard limit of open files is not above browser mode's";
  const Case cases[] = {
      {"browser mode under a higher hard limit", true, 1024, own.rlim_max, wanted, high ? nullptr : not_high},
      {"browser mode under a lower hard limit", true, 512, 2048, 2048,
       own.rlim_max >= 2048 ? nullptr : "the hard limit of open files is below 2048"},
      {"browser mode above its figure already", true, own.rlim_max, own.rlim_max, own.rlim_max,
       high ? nullptr : not_high},
      {"a start for the window", false, 1024, own.rlim_max, 1024, nullptr},
  };
  int ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.unless) {
      std::cout << "skipped, " << c.what << ": " << c.unless << "\n";
      continue;
    }
    ++ran;
    TempDir home;
    // The limits are set in the child alone: the test could not raise its own hard limit again.
    std::vector<std::string> argv{"/usr/bin/prlimit",
                                  "--nofile=" + std::to_string(c.soft) + ":" + std::to_string(c.hard), "--",
                                  VM_PROGRAM_PATH};
    ChildProcess::Environment environment{{"XDG_DATA_HOME", (home / "data").string()},
                                          {"HOME", home.path().string()}};
    if (c.browser) {
      argv.insert(argv.end(), {"--browser", "--port", "0"});
    } else {
      environment.insert({{"DISPLAY", unserved_display()}, {"WAYLAND_DISPLAY", std::nullopt}});
    }
    ChildProcess program(argv, environment, (home / "errors").string());
    ASSERT_TRUE(program.started());
    if (c.browser) {
      const std::string line = program.read_line();
      ASSERT_TRUE(testing::read_browser_mode_address(line)) << line;
    } else {
      // Ended but not reaped, so that its limits can still be read.
      siginfo_t ended{};
      ASSERT_TRUE(testing::wait_for(
          [&] {
            return waitid(P_PID, static_cast<id_t>(program.pid()), &ended, WEXITED | WNOWAIT | WNOHANG) ==
                       0 &&
                   ended.si_pid == program.pid();
          },
          std::chrono::seconds(60)));
      EXPECT_EQ(read_file(home / "errors"), "error while running the application: cannot open the display\n");
    }
    const auto [soft, hard] = open_file_limits(program.pid());
    EXPECT_EQ(soft, std::to_string(c.raised));
    EXPECT_EQ(hard, std::to_string(c.hard));
  }
  if (ran == 0) GTEST_SKIP() << "no case can run here";
}

}  // namespace
}  // namespace vm
