// The program's main window as the X server under the tests sees it.
#pragma once

#include <string>

#include "support/command_output.hpp"

namespace vm::testing {

// The X id of the program's window, empty while it has none.
inline std::string program_window_id() {
  const std::string ids = command_output("xdotool search --name '^Valdrin Manager$' 2>/dev/null");
  return ids.substr(0, ids.find('\n'));
}

}  // namespace vm::testing
