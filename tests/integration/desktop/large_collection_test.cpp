// A large collection in the real window (under Xvfb) behind a stand-in service that answers every
// request after a delay: the page stores every cover, and the core refuses none of its calls.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "program_window.hpp"
#include "support/child_process.hpp"
#include "support/demo_service_process.hpp"
#include "support/temp_dir.hpp"

namespace vm::testing {
namespace {

// A number from the environment, for measuring other sizes and distances than the test's own.
int setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

std::size_t stored_covers(const std::filesystem::path& folder) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".png") ++count;
  }
  return count;
}

TEST(LargeCollectionInWindow, EveryCoverIsStoredAndNoCommandIsRefused) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run under xvfb-run";
  // More libraries than the core has task threads. Against the stand-in the window's bridge
  // never had that many calls under way at once, even asked all at once, so this holds the queue's
  // way through the real window rather than the refusal; VM_WINDOW_LIBRARIES=2000 and
  // VM_WINDOW_LATENCY_MS=100 measure the far service.
  const int libraries = setting("VM_WINDOW_LIBRARIES", 600);
  const int latency_ms = setting("VM_WINDOW_LATENCY_MS", 10);
  TempDir dir;
  const auto data = dir / "collection";
  ASSERT_EQ(std::system(("'" + std::string(VM_SOURCE_DIR) + "/tools/demo-service/make-collection' '" +
                         data.string() + "' " + std::to_string(libraries) + " >/dev/null")
                            .c_str()),
            0);
  DemoServiceProcess service(
      {"--data", (data / "catalogue.json").string(), "--files", (data / "files").string(), "--port", "0"});
  ASSERT_FALSE(service.url().empty()) << service.ready_line();
  const std::string root = service.url();
  httplib::Client control(root.substr(0, root.size() - 1));
  ASSERT_TRUE(control.Post("/__control/latency", "{\"seconds\": " + std::to_string(latency_ms / 1000.0) + "}",
                           "application/json"));

  const auto data_home = dir / "data";
  const auto app_dir = data_home / "com.valdrinaudio.manager";
  ChildProcess program({VM_PROGRAM_PATH}, {{"XDG_DATA_HOME", data_home.string()},
                                           {"VLDX_SITE_ROOT", service.url()},
                                           {"ASAN_OPTIONS", "detect_leaks=0"}});
  ASSERT_TRUE(program.started());
  const std::string window = focused_program_window(service, std::chrono::seconds(60));
  ASSERT_FALSE(window.empty());
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // The licence's "I Agree" is two tabs from its heading; then the user name field has the focus.
  const auto db = app_dir / "vldx.db";
  std::system("xdotool key Tab Tab Return");
  ASSERT_TRUE(wait_for([&] {
    return !command_output("sqlite3 '" + db.string() +
                           "' \"select meta_value from meta where meta_key = 'eula_accepted'\"")
                .empty();
  }));
  std::system(
      "xdotool type --delay 20 'many@valdrin.test' && xdotool key Tab && "
      "xdotool type --delay 20 many && xdotool key Return");
  const auto signed_in = std::chrono::steady_clock::now();

  const auto covers = app_dir / "covers";
  EXPECT_TRUE(wait_for([&] { return stored_covers(covers) == static_cast<std::size_t>(libraries); },
                       std::chrono::minutes(5)))
      << stored_covers(covers) << " of " << libraries << " covers stored";
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signed_in).count();
  std::printf("%d covers stored %.1f s after signing in (service %d ms away)\n", libraries, seconds,
              latency_ms);

  const std::string support_log = read_file(app_dir / "vm.log");
  for (const char* refusal : {"task threads are busy", "no thread could be started", "cover art"}) {
    EXPECT_EQ(support_log.find(refusal), std::string::npos) << refusal << " in the support log";
  }
  save_window_picture("large-collection-window");
  program.stop();
}

}  // namespace
}  // namespace vm::testing
