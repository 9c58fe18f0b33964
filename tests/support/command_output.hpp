// What a shell command prints, for tests that ask the machine's own tools (X, sqlite3, digests)
// rather than the code under test.
#pragma once

#include <array>
#include <cstdio>
#include <string>

namespace vm::testing {

// Everything `command` writes to its standard output; empty when it cannot be started.
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    while (const size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    ::pclose(pipe);
  }
  return out;
}

}  // namespace vm::testing
