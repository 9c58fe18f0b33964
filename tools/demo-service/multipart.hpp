// A multipart/form-data body taken apart byte for byte, so tests see exactly what a client sent,
// including whether a part carried a Content-Type of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vm::demo {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string content;
};

// `content_type` is the request's header (it names the boundary).
Result<std::vector<FormPart>> parse_multipart(std::string_view content_type, std::string_view body);

std::string base64(std::string_view bytes);

}  // namespace vm::demo
