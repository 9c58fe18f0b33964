// Where the running program's executable lies on disk, as it was when the process started: the
// file a self-update replaces and the one a restart starts.
#pragma once

#include <filesystem>

namespace vm {

// The absolute path with symbolic links resolved, taken before main runs, so a later
// replacement of the file does not change it. Empty when the system would not say.
const std::filesystem::path& executable_path();

}  // namespace vm
