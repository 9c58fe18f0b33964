// The program's main window as the X server under the tests sees it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/command_output.hpp"

namespace vm::testing {

// The X id of the program's window, empty while it has none.
inline std::string program_window_id() {
  const std::string ids = command_output("xdotool search --name '^Valdrin Manager$' 2>/dev/null");
  return ids.substr(0, ids.find('\n'));
}

// Saves the screen's top-left 755 x 755 (where the window stands) as test-artifacts/<name>.png,
// for a person to look at after the run; answers the command's status.
inline int save_window_picture(const std::string& name) {
  const std::string folder = std::string(VM_SOURCE_DIR) + "/test-artifacts";
  std::filesystem::create_directories(folder);
  return std::system(("import -window root -crop 755x755+0+0 '" + folder + "/" + name + ".png'").c_str());
}

}  // namespace vm::testing
