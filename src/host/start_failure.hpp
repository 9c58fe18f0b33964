// How a start-up that cannot go on ends: one line on standard error saying why, and exit code 1.
// It uses libc alone, so it serves even before the libraries are initialised.
#pragma once

#include <string_view>

namespace vm {

// Writes "cannot start <product>: <reason>" and ends the process without unwinding: threads
// already started may hold what unwinding would destroy.
[[noreturn]] void cannot_start(std::string_view reason);

}  // namespace vm
