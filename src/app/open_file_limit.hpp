// The number of files the program may hold open: raised at start from the system's usual soft
// limit to the hard one, so that many page connections leave room for the program's own files.
#pragma once

namespace vm {

// Best effort: where the limit cannot be raised the program runs with the one it has. Nothing in
// the program uses select(), whose descriptors must stay below 1024.
void raise_open_file_limit();

}  // namespace vm
