// A large library downloaded at full loopback speed through the real page in the real window: the
// page itself records what reached it, must see every stage and must answer a click meanwhile.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "program_window.hpp"
#include "support/child_process.hpp"
#include "support/demo_service_process.hpp"
#include "support/temp_dir.hpp"

namespace vm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The page's own record of what reached it; see page_recorder.js.
std::string recorder_script() {
  return read_file(fs::path(VM_SOURCE_DIR) / "tests" / "integration" / "desktop" / "page_recorder.js");
}

int library_mib() {
  const char* text = std::getenv("VM_WINDOW_TEST_MIB");
  return text && std::atoi(text) > 0 ? std::atoi(text) : 256;
}

// The page's reports so far, by kind.
json page_reports(const fs::path& support_log) {
  json reports = json::object();
  std::istringstream lines(read_file(support_log));
  for (std::string line; std::getline(lines, line);) {
    const auto level = line.find("\tWINDOW TEST\t");
    if (level == std::string::npos) continue;
    const json report = json::parse(line.substr(level + 13), nullptr, false);
    if (report.is_object() && report.contains("kind")) reports[report["kind"].get<std::string>()] = report;
  }
  return reports;
}

// Milliseconds since 1970 of the last change of `path`.
std::optional<long long> modified_ms(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<long long>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

TEST(WindowEvents, PageSeesEveryStageOfAFullSpeedDownloadAndAnswersAClickMeanwhile) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run under xvfb-run";
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus: run under dbus-run-session";
  const fs::path dist = fs::path(VM_SOURCE_DIR) / "ui" / "dist";
  if (!fs::exists(dist / "index.html")) GTEST_SKIP() << "ui/dist is not built";

  TempDir dir;
  ASSERT_EQ(std::system(("'" + std::string(VM_SOURCE_DIR) + "/tools/demo-service/make-large-library' '" +
                         (dir / "demo").string() + "' " + std::to_string(library_mib()) + " >/dev/null")
                            .c_str()),
            0);
  // The real page, with the recorder ahead of its module script.
  fs::copy(dist, dir / "page", fs::copy_options::recursive);
  std::string index = read_file(dir / "page" / "index.html");
  const auto head = index.find("<script");
  ASSERT_NE(head, std::string::npos) << index;
  index.insert(head, "<script src=\"/recorder.js\"></script>\n    ");
  write_file(dir / "page" / "index.html", index);
  write_file(dir / "page" / "recorder.js", recorder_script());

  DemoServiceProcess service({"--data", (dir / "demo" / "catalogue.json").string(), "--files",
                              (dir / "demo" / "files").string(), "--port", "0"});
  ASSERT_FALSE(service.url().empty()) << service.ready_line();
  const fs::path home = dir / "home";
  const fs::path data_home = dir / "data";
  fs::create_directories(home);
  ChildProcess program({VM_PROGRAM_PATH}, {{"VLDX_TEST_PAGE_DIR", (dir / "page").string()},
                                           {"XDG_DATA_HOME", data_home.string()},
                                           {"HOME", home.string()},
                                           {"VLDX_SITE_ROOT", service.url()},
                                           {"ASAN_OPTIONS", "detect_leaks=0"}});
  ASSERT_TRUE(program.started());
  const fs::path support_log = data_home / "com.valdrinaudio.manager" / "vm.log";

  // Every step waits on the page's own report with a deadline far beyond a slow machine's, as the
  // whole run may share the processors with other tests under AddressSanitizer.
  json reports;
  const auto page_reached = [&](const char* kind, std::chrono::milliseconds limit) {
    return wait_for([&] { return (reports = page_reports(support_log)).contains(kind); }, limit);
  };
  const std::string window = focused_program_window(service, std::chrono::seconds(120));
  ASSERT_FALSE(window.empty());
  // The licence, then the sign-in; the first row's ADD, "Select Files to Download", "Download".
  ASSERT_TRUE(page_reached("licence", std::chrono::seconds(120))) << read_file(support_log);
  std::system("xdotool key Tab Tab Return");
  ASSERT_TRUE(page_reached("sign-in", std::chrono::seconds(120))) << read_file(support_log);
  std::system(
      "xdotool type --delay 20 'large@valdrin.test' && xdotool key Tab && "
      "xdotool type --delay 20 large && xdotool key Return");
  ASSERT_TRUE(page_reached("rows", std::chrono::seconds(120))) << read_file(support_log);
  ASSERT_TRUE(download_first_row(service, window));

  // While the library downloads, a click on MY COLLECTION.
  ASSERT_TRUE(page_reached("downloading", std::chrono::seconds(120))) << read_file(support_log);
  click(window, reports["downloading"]["tab"][0], reports["downloading"]["tab"][1]);

  ASSERT_TRUE(page_reached("installed", std::chrono::minutes(10))) << read_file(support_log);
  // The core writes the version file just before it moves to INSTALLED: the page's lag is
  // measured from there, so it includes the stage's database write.
  std::optional<long long> installed_at;
  for (const auto& entry : fs::recursive_directory_iterator(home))
    if (entry.path().filename() == "version.lib") installed_at = modified_ms(entry.path());
  ASSERT_TRUE(installed_at) << "no version.lib under " << home;

  const json installed = reports["installed"];
  EXPECT_EQ(installed["stages"], json({"", "DOWNLOADING", "VERIFYING", "EXTRACTING", "INSTALLED"}));
  // A busy page may show the tab after it has heard of INSTALLED; the time it showed tells.
  ASSERT_TRUE(page_reached("collection", std::chrono::seconds(120)))
      << "the click on MY COLLECTION never showed\n"
      << read_file(support_log);
  const long long shown = reports["collection"]["collectionAt"].get<long long>();
  // For a reader of the log only: how fast the page keeps up is bench/window-events' to measure,
  // on a machine not shared with other tests.
  std::cout << "the page heard of INSTALLED " << installed["installedAt"].get<long long>() - *installed_at
            << " ms after the core; the click showed MY COLLECTION in "
            << shown - reports["collection"]["clickAt"].get<long long>() << " ms\n";
  EXPECT_LT(shown, *installed_at) << "MY COLLECTION showed only after the download (" << *installed_at - shown
                                  << " ms)";

  save_window_picture("window-events");
  program.stop();
}

}  // namespace
}  // namespace vm::testing
