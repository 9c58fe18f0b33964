// The program's own page in the real WebKitGTK window (under Xvfb), driven from the keyboard and
// the pointer: commands go out from the page, their answers move it on, and the queue's status
// events reach it (it turns them into the taskbar progress).

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "launcher_signals.hpp"
#include "program_window.hpp"
#include "support/child_process.hpp"
#include "support/demo_service_process.hpp"
#include "support/temp_dir.hpp"

namespace vm::testing {
namespace {

using nlohmann::json;

TEST(RealPageInWindow, CommandsAndStatusEventsTravelThroughTheBridge) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run under xvfb-run";
  TempDir dir;
  ASSERT_TRUE(make_demo_data(dir / "demo"));
  DemoServiceProcess service({"--data", (dir / "demo" / "catalogue.json").string(), "--files",
                              (dir / "demo" / "files").string(), "--port", "0"});
  ASSERT_FALSE(service.url().empty()) << service.ready_line();
  const auto data_home = dir / "data";
  ChildProcess program({VM_PROGRAM_PATH}, {{"XDG_DATA_HOME", data_home.string()},
                                           {"VLDX_SITE_ROOT", service.url()},
                                           {"ASAN_OPTIONS", "detect_leaks=0"}});
  ASSERT_TRUE(program.started());

  // The connectivity check goes out when the page has mounted, together with the licence read.
  const std::string window = focused_program_window(service, std::chrono::seconds(60));
  ASSERT_FALSE(window.empty());
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // The licence dialog has the focus on its heading: two tabs reach "I Agree". Its acceptance is
  // stored under the text's SHA-256, which the page computes itself.
  const auto db = data_home / "com.valdrinaudio.manager" / "vldx.db";
  const std::string accepted_query =
      "sqlite3 '" + db.string() + "' \"select meta_value from meta where meta_key = 'eula_accepted'\"";
  std::system("xdotool key Tab Tab Return");
  std::string accepted;
  ASSERT_TRUE(wait_for([&] { return !(accepted = command_output(accepted_query)).empty(); }));
  const std::string digest =
      command_output("sha256sum '" + std::string(VM_SOURCE_DIR) + "/config/licence.txt'");
  EXPECT_EQ(accepted, "{\"" + digest.substr(0, 64) + "\":true}\n");

  // The user name field has the focus again; the sign-in's answer makes the page ask for the
  // library list and then the covers.
  std::system(
      "xdotool type --delay 20 'demo@valdrin.test' && xdotool key Tab && "
      "xdotool type --delay 20 demo && xdotool key Return");
  EXPECT_TRUE(
      wait_for([&] { return requested(service, "/fernhub/api/1.0/cover.php"); }, std::chrono::seconds(60)))
      << ::testing::PrintToString(requested_paths(service));
  const auto paths = requested_paths(service);
  const auto login = std::find(paths.begin(), paths.end(), "/fernhub/api/1.0/login.php");
  const auto libs = std::find(paths.begin(), paths.end(), "/fernhub/api/1.0/libs.php");
  EXPECT_TRUE(login < libs && libs != paths.end()) << ::testing::PrintToString(paths);

  // Paper Drums, the first row: ADD, "Select Files to Download", "Download". Its archive stalls
  // half-way, so the page's progress lies strictly between none and all.
  LauncherSignals signals;
  const std::string root = service.url();
  httplib::Client control(root.substr(0, root.size() - 1));
  ASSERT_TRUE(control.Post("/__control/faults", R"({"file": "PaperDrums.rar", "stall_after": 20000})",
                           "application/json"));
  ASSERT_TRUE(download_first_row(service, window));
  // A program without the queue says so in the support log, where the page writes its failures.
  const auto support_log = data_home / "com.valdrinaudio.manager" / "vm.log";
  bool progress_shown = false;
  bool no_queue = false;
  wait_for(
      [&] {
        for (const auto& s : signals.seen())
          if (s.find("'progress-visible': <true>") != std::string::npos) progress_shown = true;
        no_queue = read_file(support_log).find("command download_library not found") != std::string::npos;
        return progress_shown || no_queue;
      },
      std::chrono::seconds(60));
  if (no_queue) GTEST_SKIP() << "this build has no download queue yet";
  EXPECT_TRUE(progress_shown) << ::testing::PrintToString(signals.seen());

  save_window_picture("real-page-window");
  program.stop();
}

}  // namespace
}  // namespace vm::testing
