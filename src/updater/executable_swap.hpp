// Installing a verified update on Linux: the new file takes the place of the program's
// executable in one rename, so the path never names a half-written file.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace vm {

// Writes `bytes` beside `executable` under a temporary name, with the executable's permission
// bits, flushes it to disk and renames it over `executable`. A running process keeps its old
// image. On failure nothing is left beside it and `executable` is untouched.
Result<void> replace_executable(const std::filesystem::path& executable, std::string_view bytes);

}  // namespace vm
