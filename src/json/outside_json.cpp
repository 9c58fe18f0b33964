// The depth is measured by a scan ahead of the parser, so an over-deep value is never built:
// nlohmann's parser itself keeps its levels on the heap, but much of what follows a parse does not.

#include "json/outside_json.hpp"

#include <fmt/format.h>

namespace vm {

std::optional<std::size_t> first_byte_past_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character, a quote included, cannot end the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return i + 1;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

std::string json_error_text(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with('[')) {
    if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

std::variant<nlohmann::json, JsonFault> parse_outside_json(std::string_view text,
                                                           const nlohmann::json::parser_callback_t& observe) {
  if (const auto byte = first_byte_past_depth(text))
    return JsonFault{JsonFault::Kind::too_deep,
                     fmt::format("nesting deeper than {} levels at byte {}", json_depth_limit, *byte), *byte};
  try {
    return nlohmann::json::parse(text.begin(), text.end(), observe);
  } catch (const nlohmann::json::exception& e) {
    const auto* parse_error = dynamic_cast<const nlohmann::json::parse_error*>(&e);
    return JsonFault{JsonFault::Kind::syntax, json_error_text(e), parse_error ? parse_error->byte : 0};
  }
}

}  // namespace vm
