// The program's main window as the tests drive it: found and clicked through the X server under
// the tests, with the stand-in service's request log telling when the page has moved on.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/command_output.hpp"
#include "support/demo_service_process.hpp"
#include "support/temp_dir.hpp"

namespace vm::testing {

// The X id of the program's window, empty while it has none.
inline std::string program_window_id() {
  const std::string ids = command_output("xdotool search --name '^Valdrin Manager$' 2>/dev/null");
  return ids.substr(0, ids.find('\n'));
}

// A click at (x, y) of the window.
inline void click(const std::string& window, int x, int y) {
  std::system(("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
               " click 1")
                  .c_str());
}

// The paths the stand-in service has been asked for, in order.
inline std::vector<std::string> requested_paths(const DemoServiceProcess& service) {
  const std::string root = service.url();
  httplib::Client client(root.substr(0, root.size() - 1));
  const auto r = client.Get("/__control/requests");
  std::vector<std::string> paths;
  if (!r || r->status != 200) return paths;
  for (const auto& request : nlohmann::json::parse(r->body))
    paths.push_back(request["path"].get<std::string>());
  return paths;
}

// Whether the stand-in service has been asked for `path`.
inline bool requested(const DemoServiceProcess& service, const std::string& path) {
  const auto paths = requested_paths(service);
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// Waits until the program's page has mounted (its connectivity check reached `service`) and its
// window stands, each within `limit`, then gives the window the focus; answers the window's X id,
// or empty when either never came.
inline std::string focused_program_window(const DemoServiceProcess& service, std::chrono::seconds limit) {
  std::string window;
  if (!wait_for([&] { return requested(service, "/"); }, limit) ||
      !wait_for([&] { return !(window = program_window_id()).empty(); }, limit))
    return {};
  std::system(("xdotool windowfocus --sync " + window).c_str());
  return window;
}

// On the collection, the first row's ADD, then "Select Files to Download" and "Download" in the
// file dialog; false when the page never asked for the row's files.
inline bool download_first_row(const DemoServiceProcess& service, const std::string& window) {
  click(window, 37, 213);
  if (!wait_for([&] { return requested(service, "/fernhub/api/1.0/service.php"); })) return false;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  click(window, 377, 300);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  click(window, 551, 578);
  return true;
}

// Saves the screen's top-left 755 x 755 (where the window stands) as test-artifacts/<name>.png,
// for a person to look at after the run; answers the command's status.
inline int save_window_picture(const std::string& name) {
  const std::string folder = std::string(VM_SOURCE_DIR) + "/test-artifacts";
  std::filesystem::create_directories(folder);
  return std::system(("import -window root -crop 755x755+0+0 '" + folder + "/" + name + ".png'").c_str());
}

}  // namespace vm::testing
