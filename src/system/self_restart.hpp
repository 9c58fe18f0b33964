// Starting this program again in place of the running process: the one restart both shells use,
// the desktop window and the loopback browser mode.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vm {

// Flushes the output streams and replaces the process with a new run of the file at the
// executable's path (the new one after a self-update), `arguments` being the whole command line
// (empty: that path alone). Returns only when that fails, with the system's reason.
std::string restart_self(std::vector<std::string> arguments);

// Keeps `fd` open across the next restart and names it to the new run, which takes it over with
// take_handed_over_descriptor (-1: none). Every other descriptor is closed by the restart.
void hand_over_at_restart(int fd);

// In a run that a restart started: the descriptor the earlier run handed over, close-on-exec
// again. Once only, before other threads start: it clears the environment variable that names it,
// so that no child program sees it.
std::optional<int> take_handed_over_descriptor();

}  // namespace vm
