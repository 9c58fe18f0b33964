// One program per data folder, with its window (under Xvfb and a private session bus): a second
// start raises and focuses the running program's window and ends, handing over the startup id it
// was launched with, also after the program has restarted itself; beside a program in browser
// mode it says why it ends.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/command_output.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace vm::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* page_html = R"(<!doctype html><html lang="en"><head><meta charset="utf-8">
<title>one window test</title><script type="module" crossorigin src="/test.js"></script></head>
<body style="margin:0;background:#3e5880;color:white"><h1>one window test page</h1></body></html>
)";

// Tells the server of each load; restarts the program when the server says so.
constexpr const char* page_script = R"(
window.__valdrin = { resolve() {}, emit() {}, focus() {} };
(async () => {
  const told = await (await fetch("http://127.0.0.1:@PORT@/loaded")).text();
  if (told === "restart")
    window.webkit.messageHandlers.valdrin.postMessage(JSON.stringify({id: 1, cmd: "restart_app", args: {}}));
})();
)";

// Counts the page's loads and answers "restart" to the first `restarts` of them.
class PageLoads {
 public:
  explicit PageLoads(int restarts)
      : restarts_(restarts), server_([this](httplib::Server& routes) {
          routes.Get("/loaded", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Access-Control-Allow-Origin", "*");
            res.set_content(++loads_ <= restarts_ ? "restart" : "", "text/plain");
          });
        }) {}
  int port() const { return server_.port(); }
  int loads() const { return loads_; }

 private:
  const int restarts_;
  std::atomic<int> loads_{0};
  LoopbackServer server_;  // last: it answers with the members above
};

// The X id of the window that process `pid` shows, empty while it shows none.
std::string shown_window(pid_t pid) {
  const std::string ids = command_output("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                                         " --name '^Valdrin Manager$' 2>/dev/null");
  return ids.substr(0, ids.find('\n'));
}

// The window of process `pid` once it shows one; empty when none came within a minute.
std::string window_once_shown(pid_t pid) {
  std::string window;
  wait_for([&] { return !(window = shown_window(pid)).empty(); }, std::chrono::seconds(60));
  return window;
}

// The X id of the window that has the input focus, empty when none has.
std::string focused_window() {
  const std::string id = command_output("xdotool getwindowfocus 2>/dev/null");
  return id.substr(0, id.find('\n'));
}

// Which of two windows lies above the other: the X server lists the screen's windows from the
// top down.
std::string upper_window(const std::string& a, const std::string& b) {
  const std::string stack = command_output("xwininfo -root -children");
  const auto at = [&](const std::string& id) { return stack.find(fmt::format("0x{:x} ", std::stoul(id))); };
  return at(a) < at(b) ? a : b;
}

// The startup id that GTK holds for the program of `window`: the _NET_STARTUP_ID of the window
// that leads its windows, which the window manager reads when the program asks for the focus.
std::string startup_id(const std::string& window) {
  const std::string leader = command_output("xprop -id " + window + " WM_CLIENT_LEADER 2>/dev/null");
  const size_t id = leader.find("# ");
  if (id == std::string::npos) return "";
  const std::string property = command_output(
      "xprop -id " + leader.substr(id + 2, leader.find('\n', id) - id - 2) + " _NET_STARTUP_ID 2>/dev/null");
  const size_t open = property.find('"');
  if (open == std::string::npos) return "";
  return property.substr(open + 1, property.rfind('"') - open - 1);
}

// Puts `window` above the others and gives it the focus, as a click on it would.
void bring_up(const std::string& window) {
  std::system(("xdotool windowraise " + window + " windowfocus --sync " + window).c_str());
}

class OneWindowPerFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run under xvfb-run";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "no session bus: run under dbus-run-session";
  }

  // The page of a test that asks for `restarts` restarts.
  void serve_page(int restarts) {
    loads_.emplace(restarts);
    fs::create_directories(dir_ / "page");
    write_file(dir_ / "page" / "index.html", page_html);
    std::string script = page_script;
    script.replace(script.find("@PORT@"), 6, std::to_string(loads_->port()));
    write_file(dir_ / "page" / "test.js", script);
  }

  // A start with the window on data home `name`, or in browser mode; its standard error goes to
  // the file `errors`. It is launched without a startup id unless `launch` gives one.
  ChildProcess start(const std::string& name, const std::string& errors, bool browser = false,
                     const ChildProcess::Environment& launch = {}) const {
    std::vector<std::string> argv{VM_PROGRAM_PATH};
    if (browser) argv.insert(argv.end(), {"--browser", "--port", "0"});
    ChildProcess::Environment environment{{"VLDX_TEST_PAGE_DIR", (dir_ / "page").string()},
                                          {"XDG_DATA_HOME", (dir_ / name).string()},
                                          {"HOME", dir_.path().string()},
                                          {"ASAN_OPTIONS", "detect_leaks=0"},
                                          {"DESKTOP_STARTUP_ID", std::nullopt},
                                          {"XDG_ACTIVATION_TOKEN", std::nullopt}};
    for (const auto& [variable, value] : launch) environment[variable] = value;
    return ChildProcess(argv, environment, (dir_ / errors).string());
  }

  std::string errors(const std::string& file) const { return read_file(dir_ / file); }

  TempDir dir_;
  std::optional<PageLoads> loads_;
};

TEST_F(OneWindowPerFolder, ASecondStartBringsTheWindowToTheFrontAndEnds) {
  serve_page(0);
  auto first = start("data", "first.err");
  ASSERT_TRUE(first.started());
  const std::string window = window_once_shown(first.pid());
  ASSERT_FALSE(window.empty());

  // A start on another folder is a program of its own, whose window comes up over the first.
  auto beside = start("other-data", "beside.err");
  const std::string beside_window = window_once_shown(beside.pid());
  ASSERT_FALSE(beside_window.empty());
  ASSERT_NE(beside_window, window);
  bring_up(beside_window);
  ASSERT_EQ(upper_window(window, beside_window), beside_window);
  ASSERT_EQ(focused_window(), beside_window);

  auto second = start("data", "second.err");
  EXPECT_EQ(second.wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(errors("second.err"), "");
  EXPECT_TRUE(wait_for([&] { return upper_window(window, beside_window) == window; }));
  EXPECT_TRUE(wait_for([&] { return focused_window() == window; })) << focused_window();
  EXPECT_FALSE(first.wait(std::chrono::milliseconds(0)).has_value()) << errors("first.err");
  EXPECT_FALSE(beside.wait(std::chrono::milliseconds(0)).has_value()) << errors("beside.err");

  // The same second start in browser mode ends with its reason.
  auto browser = start("data", "browser.err", true);
  EXPECT_EQ(browser.wait(std::chrono::seconds(60)), 1);
  EXPECT_EQ(errors("browser.err"), "Valdrin Manager is already running\n");
  EXPECT_EQ(shown_window(first.pid()), window);
  EXPECT_EQ(errors("first.err").find("cannot"), std::string::npos) << errors("first.err");
}

TEST_F(OneWindowPerFolder, ASecondStartHandsItsStartupIdToTheRunningProgram) {
  serve_page(0);
  auto first = start("data", "first.err");
  ASSERT_TRUE(first.started());
  const std::string window = window_once_shown(first.pid());
  ASSERT_FALSE(window.empty());
  ASSERT_EQ(startup_id(window), "");

  // An X11 launcher's startup id, and a Wayland one's activation token, which GTK 3 takes as the
  // same thing.
  const struct {
    const char* variable;
    const char* value;
  } launches[] = {
      {"DESKTOP_STARTUP_ID", "valdrin-test-launch-1"},
      {"XDG_ACTIVATION_TOKEN", "valdrin-test-token-2"},
  };
  for (const auto& launch : launches) {
    SCOPED_TRACE(launch.variable);
    auto second = start("data", "second.err", false, {{launch.variable, launch.value}});
    EXPECT_EQ(second.wait(std::chrono::seconds(60)), 0) << errors("second.err");
    EXPECT_TRUE(wait_for([&] { return startup_id(window) == launch.value; })) << startup_id(window);
  }
  EXPECT_FALSE(first.wait(std::chrono::milliseconds(0)).has_value()) << errors("first.err");
  EXPECT_EQ(errors("first.err").find("cannot"), std::string::npos) << errors("first.err");
}

TEST_F(OneWindowPerFolder, AfterARestartTheNewWindowIsTheOneBroughtToTheFront) {
  serve_page(1);
  auto program = start("data", "program.err");
  ASSERT_TRUE(program.started());
  // The page's first load asks for the restart; the second is the restarted program's window.
  ASSERT_TRUE(wait_for([&] { return loads_->loads() >= 2; }, std::chrono::seconds(90)))
      << loads_->loads() << " loads\n"
      << errors("program.err");
  const std::string window = window_once_shown(program.pid());
  ASSERT_FALSE(window.empty());
  // Another program's window over it.
  ChildProcess cover({"/usr/bin/xmessage", "-geometry", "800x800+0+0", "-title", "cover", "cover"});
  std::string cover_window;
  ASSERT_TRUE(wait_for([&] {
    cover_window = command_output("xdotool search --onlyvisible --name '^cover$' 2>/dev/null");
    cover_window = cover_window.substr(0, cover_window.find('\n'));
    return !cover_window.empty();
  }));
  bring_up(cover_window);
  ASSERT_EQ(upper_window(window, cover_window), cover_window);

  auto second = start("data", "second.err");
  EXPECT_EQ(second.wait(std::chrono::seconds(60)), 0) << errors("second.err");
  EXPECT_TRUE(wait_for([&] { return upper_window(window, cover_window) == window; }));
  EXPECT_TRUE(wait_for([&] { return focused_window() == window; })) << focused_window();
  EXPECT_FALSE(program.wait(std::chrono::milliseconds(0)).has_value()) << errors("program.err");
  EXPECT_EQ(errors("program.err").find("cannot"), std::string::npos) << errors("program.err");
}

TEST_F(OneWindowPerFolder, BesideAProgramInBrowserModeAStartWithTheWindowSaysWhy) {
  serve_page(0);
  auto first = start("data", "first.err", true);
  ASSERT_TRUE(first.started());
  ASSERT_NE(first.read_line().find("Valdrin Manager is listening on"), std::string::npos);

  auto second = start("data", "second.err");
  EXPECT_EQ(second.wait(std::chrono::seconds(60)), 1);
  EXPECT_EQ(errors("second.err"),
            "Valdrin Manager is already running\n"
            "cannot bring its window to the front: the running program has no window to show\n");
  EXPECT_FALSE(first.wait(std::chrono::milliseconds(0)).has_value());
}

}  // namespace
}  // namespace vm::testing
