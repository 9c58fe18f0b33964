// Starting a program directly (no shell, arguments passed as data) and waiting for it to end,
// and the way an exit status is named in error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vm {

struct ExitStatus {
  std::optional<uint32_t> code;  // set when the program exited
  int signal = 0;                // the signal that ended it otherwise

  bool success() const { return code == 0u; }
};

// "exit code: N", with N in hexadecimal behind "0x" when bit 31 is set; "signal: N" for a
// program that a signal ended.
std::string describe_exit_status(const ExitStatus& status);

// Starts `program` (looked up on PATH when it holds no slash) with `arguments` and waits for it.
// Its standard input is /dev/null; its output goes where ours does. Fails with the operating
// system's error text when the program cannot be started.
Result<ExitStatus> run_and_wait(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace vm
