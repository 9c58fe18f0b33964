// Reads /proc/self/exe once, at load: once the file is replaced, the link names the old image
// with " (deleted)" appended, which is no longer a path to start.

#include "system/executable_path.hpp"

#include <system_error>

namespace vm {
namespace {

std::filesystem::path resolve() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

const std::filesystem::path resolved_at_load = resolve();

}  // namespace

const std::filesystem::path& executable_path() { return resolved_at_load; }

}  // namespace vm
