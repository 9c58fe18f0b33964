// JSON as the shells hand it to the page: compact, with text that is not valid UTF-8 repaired
// (U+FFFD) rather than refused, since a file name or a service reply may hold any bytes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vm {

inline std::string page_json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vm
