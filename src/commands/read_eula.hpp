// The licence agreement the program ships with, answered byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vm {

extern const std::string_view licence_text;

inline Result<std::string> read_eula() { return std::string(licence_text); }

}  // namespace vm
