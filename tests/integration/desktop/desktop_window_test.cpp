// The real program in its desktop window (under Xvfb and a private session bus): the window's
// shape, a test page that drives the bridge and reports to a loopback server, and the taskbar
// signal it causes.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher_signals.hpp"
#include "program_window.hpp"
#include "support/child_process.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace vm::testing {
namespace {

using nlohmann::json;

// What the page reports, and what it is told to do next.
class ReportServer {
 public:
  // Each route runs on the loopback server's threads while the test thread reads, so reports_ and
  // next_ are only touched under mutex_. Reports are filed under the name taken from the path; a
  // second report of the same name replaces the first.
  ReportServer()
      : server_([this](httplib::Server& routes) {
          routes.Post(R"(/report/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            // With exceptions turned off, a body that is not JSON is stored as a discarded value
            // instead of throwing inside the handler.
            reports_[req.matches[1]] = json::parse(req.body, nullptr, false);
            res.set_header("Access-Control-Allow-Origin", "*");
          });
          // The address the page tries to leave for; each request is counted, and the test expects
          // none.
          routes.Get("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
            ++elsewhere_visits_;
            res.set_content("<!doctype html><title>elsewhere</title>", "text/html");
          });
          // Each told operation is handed out once: clearing after the read means the page's 100
          // ms poll gets it a single time and then empty text, which the page treats as nothing to
          // do.
          routes.Get("/next", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.set_header("Access-Control-Allow-Origin", "*");
            res.set_content(next_, "text/plain");
            next_.clear();
          });
        }) {}
  int port() const { return server_.port(); }
  int elsewhere_visits() const { return elsewhere_visits_; }
  // Replaces any operation the page has not fetched yet, so the test waits for each operation's
  // report before telling the next.
  void tell(std::string operation) {
    std::lock_guard lock(mutex_);
    next_ = std::move(operation);
  }
  std::optional<json> report(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto it = reports_.find(name);
    if (it == reports_.end()) return std::nullopt;
    return it->second;
  }
  // Polls the stored reports for up to 60 seconds. A missing report comes back as the string "no
  // report", so the comparison fails and shows that text instead of throwing.
  json wait_report(const std::string& name) {
    std::optional<json> found;
    wait_for([&] { return (found = report(name)).has_value(); }, std::chrono::seconds(60));
    return found.value_or(json("no report"));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, json> reports_;
  std::string next_;
  std::atomic<int> elsewhere_visits_{0};
  LoopbackServer server_;  // last: it answers with the members above
};

// The shell the program shows from VLDX_TEST_PAGE_DIR. It loads the script below as a module from
// /test.js in the same folder.
constexpr const char* page_html = R"(<!doctype html><html lang="en"><head><meta charset="utf-8">
<title>desktop test</title><script type="module" crossorigin src="/test.js"></script></head>
<body style="margin:0;background:#3e5880;color:white"><h1>desktop window test page</h1></body></html>
)";

// Drives the bridge the way the real page's bridge module does, and reports each answer.
constexpr const char* page_script = R"(
const base = "http://127.0.0.1:@PORT@";
const report = (name, value) => fetch(base + "/report/" + name, {method: "POST", body: JSON.stringify(value)});
const pending = new Map();
let next = 1;
window.__valdrin = {
  resolve(id, kind, value) { const p = pending.get(id); pending.delete(id); p([kind, value]); },
  emit(name, payload) { report("event", [name, payload]); },
  focus(focused) { report("focus", focused); },
};
const invoke = (cmd, args) => new Promise((done) => {
  const id = next++;
  pending.set(id, done);
  window.webkit.messageHandlers.valdrin.postMessage(JSON.stringify({id, cmd, args}));
});
(async () => {
  await report("desktop", window.__VALDRIN_DESKTOP__ === true);
  await report("eula", await invoke("read_eula", {}));
  await report("unknown", await invoke("no_such_command", {}));
  await report("bad_args", await invoke("set_progress", {progress: "half"}));
  await report("progress", await invoke("set_progress", {progress: 0.5}));
  const image = new Image();
  image.onload = () => report("asset_inside", [image.naturalWidth, image.naturalHeight]);
  image.onerror = () => report("asset_inside", "refused");
  image.src = "valdrin-asset://localhost/" + encodeURIComponent("@INSIDE@");
  const outside = new Image();
  outside.onload = () => report("asset_outside", "loaded");
  outside.onerror = () => report("asset_outside", "refused");
  outside.src = "valdrin-asset://localhost/" + encodeURIComponent("@OUTSIDE@");
  await report("ready", true);
  setInterval(async () => {
    const operation = await (await fetch(base + "/next")).text();
    if (operation === "navigate") {
      location.href = base + "/elsewhere";
      setTimeout(() => report("navigate", "stayed"), 1000);
    } else if (operation) report(operation, await invoke("__window/" + operation, {x: 10, y: 10, button: 0}));
  }, 100);
})();
)";

// The search resumes just past the inserted text, so text that the replacement itself contains is
// not scanned again. For example, "a@PORT@b" with "8080" is replaced at index 1, and the next
// search starts at index 5.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class DesktopWindow : public ::testing::Test {
 protected:
  // Both skips come first, so without X or a session bus nothing is created.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run under xvfb-run";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "no session bus: run under dbus-run-session";
    // The cover inside the program's data folder must load through the asset scheme. The copy in a
    // sibling folder must be refused.
    data_home_ = dir_.path() / "data";
    const auto data_dir = data_home_ / "com.valdrinaudio.manager";
    std::filesystem::create_directories(data_dir / "covers");
    std::filesystem::create_directories(dir_.path() / "page");
    std::filesystem::create_directories(dir_.path() / "elsewhere");
    // ImageMagick draws a 7 x 5 picture, the size that the asset_inside report is compared with. A
    // nonzero exit ends the test here.
    ASSERT_EQ(
        std::system(("convert -size 7x5 xc:orange " + (data_dir / "covers" / "1.png").string()).c_str()), 0);
    std::filesystem::copy_file(data_dir / "covers" / "1.png", dir_.path() / "elsewhere" / "2.png");
    write_file(dir_.path() / "page" / "index.html", page_html);
    // server_ was constructed before SetUp, so its port is known and can be written into the
    // script along with both picture paths.
    std::string script = replace_all(page_script, "@PORT@", std::to_string(server_.port()));
    script = replace_all(script, "@INSIDE@", (data_dir / "covers" / "1.png").string());
    script = replace_all(script, "@OUTSIDE@", (dir_.path() / "elsewhere" / "2.png").string());
    write_file(dir_.path() / "page" / "test.js", script);
  }

  // XDG_DATA_HOME makes the program's own folder the one holding covers/1.png. Leak detection is
  // off because the process is ended from outside.
  ChildProcess start() {
    return ChildProcess({VM_PROGRAM_PATH}, {{"VLDX_TEST_PAGE_DIR", (dir_.path() / "page").string()},
                                            {"XDG_DATA_HOME", data_home_.string()},
                                            {"ASAN_OPTIONS", "detect_leaks=0"}});
  }

  // dir_ is declared first, so it is destroyed last, after the server and any child has stopped
  // using its files.
  TempDir dir_;
  std::filesystem::path data_home_;
  ReportServer server_;
};

TEST_F(DesktopWindow, FramelessFixedWindowServesPageBridgeAndWindowOperations) {
  // The subscription exists before the program starts, so no Update signal it sends can be missed.
  LauncherSignals signals;
  auto program = start();
  ASSERT_TRUE(program.started());

  // The reports are awaited in the order the script sends them.
  EXPECT_EQ(server_.wait_report("desktop"), json(true));
  EXPECT_EQ(server_.wait_report("eula"),
            json({"ok", read_file(std::string(VM_SOURCE_DIR) + "/config/licence.txt")}));
  EXPECT_EQ(server_.wait_report("unknown"), json({"error", "command no_such_command not found"}));
  const json bad = server_.wait_report("bad_args");
  EXPECT_EQ(bad[0], "error");
  EXPECT_NE(bad[1].get<std::string>().find("invalid args `progress` for command `set_progress`"),
            std::string::npos)
      << bad;
  EXPECT_EQ(server_.wait_report("progress"), json({"ok", nullptr}));
  // set_progress 0.5 must show up on the bus as a launcher-entry Update for the program's desktop
  // file, with progress 0.5 and progress-visible true.
  EXPECT_TRUE(wait_for([&] {
    for (const auto& s : signals.seen())
      if (s.find("'application://valdrin-manager.desktop'") != std::string::npos &&
          s.find("'progress': <0.5>") != std::string::npos &&
          s.find("'progress-visible': <true>") != std::string::npos)
        return true;
    return false;
  })) << ::testing::PrintToString(signals.seen());
  EXPECT_EQ(server_.wait_report("asset_inside"), json({7, 5}));
  EXPECT_EQ(server_.wait_report("asset_outside"), json("refused"));
  // The page starts polling /next only after this report, so the window operations below depend on
  // it.
  ASSERT_EQ(server_.wait_report("ready"), json(true));

  // The window: 755 x 755, no decorations, fixed size.
  std::string id;
  // The window is looked up only after the page is ready; the wait ends once an id is found.
  ASSERT_TRUE(wait_for([&] { return !(id = program_window_id()).empty(); }));
  const std::string geometry = command_output("xdotool getwindowgeometry " + id);
  EXPECT_NE(geometry.find("Geometry: 755x755"), std::string::npos) << geometry;
  const std::string hints = command_output("xprop -id " + id + " _MOTIF_WM_HINTS WM_NORMAL_HINTS");
  // flags = decorations, decorations = none
  EXPECT_NE(hints.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos) << hints;
  EXPECT_NE(hints.find("program specified minimum size: 755 by 755"), std::string::npos) << hints;
  EXPECT_NE(hints.find("program specified maximum size: 755 by 755"), std::string::npos) << hints;

  EXPECT_EQ(save_window_picture("desktop-window"), 0);

  // Minimize asks the window manager to iconify the window: with no manager under Xvfb, the
  // request itself (WM_CHANGE_STATE to the root window) is what can be seen.
  const auto xev_log = dir_.path() / "xev.log";
  // exec makes xev the child process itself, so stopping the child stops xev. stdbuf -oL writes
  // each event line to the log as it is printed, not when a buffer fills.
  ChildProcess xev({"/bin/sh", "-c", "exec stdbuf -oL xev -root -event substructure > " + xev_log.string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // xev selects its events
  // The view keeps the page: a link, a script or a dropped file that would load another address
  // (whose scripts would then reach the bridge) is refused.
  server_.tell("navigate");
  // If the view had left the page, its timer would never fire and this would read "no report". A
  // visit count of zero shows the request never reached the server at all.
  ASSERT_EQ(server_.wait_report("navigate"), json("stayed"));
  EXPECT_EQ(server_.elsewhere_visits(), 0);

  // The page sends "__window/minimize" with the x, y and button arguments and reports the bridge's
  // answer.
  server_.tell("minimize");
  EXPECT_EQ(server_.wait_report("minimize"), json({"ok", nullptr}));
  EXPECT_TRUE(wait_for([&] {
    const std::string log = read_file(xev_log);
    return log.find("WM_CHANGE_STATE") != std::string::npos;
  })) << read_file(xev_log);

  // Only the bridge's answer is checked here; nothing shows a drag under Xvfb.
  server_.tell("start_drag");
  EXPECT_EQ(server_.wait_report("start_drag"), json({"ok", nullptr}));

  // Closing must end the program within 30 seconds with exit code 0.
  server_.tell("close");
  EXPECT_EQ(program.wait(std::chrono::seconds(30)), std::optional<int>(0));
}

}  // namespace
}  // namespace vm::testing
