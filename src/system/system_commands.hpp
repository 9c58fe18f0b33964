// The commands that touch the operating system directly: the support log, the taskbar progress,
// the application-data folder, a path test, and handing an address or a folder to the desktop.
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "host/data_dir_state.hpp"
#include "host/shell.hpp"

namespace vm {

// Appends a line to "vm.log"; an absent or null level is "info", an empty one stays empty.
Result<void> log_message(const DataDirState& data_dir, std::optional<std::string> level, std::string message);

// A fraction from 0 to 1 (clamped) shows that percentage; nothing removes the indicator.
Result<void> set_progress(Shell& shell, std::optional<double> progress);

Result<std::string> userdata_dir(const DataDirState& data_dir);

// Whether anything exists at the trimmed path, links followed; every error answers false.
Result<bool> path_exists(std::string path);

// Hands a trimmed http or https address to the desktop's handler and waits for the hand-off,
// which may last as long as the browser it starts: never call it on the main thread.
Result<void> open_url(std::string url);

// Shows an existing folder in the desktop's file manager and waits for the hand-off, which may
// last as long as the file manager it starts: never call it on the main thread.
Result<void> open_path(std::string path);

}  // namespace vm
