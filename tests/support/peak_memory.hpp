// The growth of the test process's peak resident size over one case, for tests that show a body
// past its bound was never held, or that a document past its bound was never built.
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

// How far the peak rose past the resident size at construction. The peak only ever rises, so
// without lowering it first a later case of a table would see only its growth past the highest
// of the cases before it, and pass however much it took below that.
class PeakGrowth {
 public:
  PeakGrowth() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // lowers the peak to the present resident size
    clear.close();
    if (!clear) ADD_FAILURE() << "cannot reset the peak through /proc/self/clear_refs";
    start_ = peak_memory();
  }

  std::uint64_t bytes() const { return peak_memory() - start_; }

 private:
  std::uint64_t start_ = 0;
};

}  // namespace vm::testing
