// The native folder picker as a command: the task waits on a runtime thread while the picker
// runs on the main thread.
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "host/shell.hpp"

namespace vm {

// The chosen folder as text, or none when the user cancelled. Must not run on the main thread.
Result<std::optional<std::string>> show_directory_dialog(Shell& shell,
                                                         std::optional<std::string> default_path);

}  // namespace vm
