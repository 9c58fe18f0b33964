// The peak resident size of the test process, for tests that show a body past its bound was
// never held: each test runs in a process of its own, so the peak before it is its own baseline.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace vm::testing {

// The process's peak resident size so far, in bytes.
inline std::uint64_t peak_memory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  ADD_FAILURE() << "no VmHWM in /proc/self/status";
  return 0;
}

}  // namespace vm::testing
