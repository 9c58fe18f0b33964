// The number of files the program may hold open: raised at start in browser mode from the system's
// usual soft limit to what its connections and the program's own files want.
#pragma once

#include <cstdint>

namespace vm {

// Raises the soft limit of open files to `wanted`, or to the hard limit where that is lower; one
// already as high is left as it is. Best effort: where the limit cannot be raised the program
// runs with the one it has. Nothing in the program uses select(), whose descriptors must stay
// below 1024.
void raise_open_file_limit(uint64_t wanted);

}  // namespace vm
