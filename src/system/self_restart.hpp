// Starting this program again in place of the running process: the one restart both shells use,
// the desktop window and the loopback browser mode.
#pragma once

#include <string>
#include <vector>

namespace vm {

// Flushes the output streams and replaces the process with a new run of the file at the
// executable's path (the new one after a self-update), `arguments` being the whole command line
// (empty: that path alone). Returns only when that fails, with the system's reason.
std::string restart_self(std::vector<std::string> arguments);

}  // namespace vm
