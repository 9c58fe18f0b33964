// The one parser of JSON that comes from outside the program (service replies, the update
// manifest, version files, the page's calls), which refuses values nested past a fixed depth.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vm {

// Far above anything the service or the page sends. Copying, writing and comparing a JSON value
// recurse once per level, so a value deeper than this is refused before any of it is built.
inline constexpr std::size_t json_depth_limit = 512;

// Where `text` opens an array or object inside `limit` others (brackets inside strings do not
// count): its 1-based byte offset, or none. Exact for JSON; for other text, only a hint.
std::optional<std::size_t> first_byte_past_depth(std::string_view text, std::size_t limit = json_depth_limit);

struct JsonFault {
  enum class Kind { syntax, too_deep };
  Kind kind;
  std::string reason;  // a syntax reason may quote the bytes the parser stopped at
  std::size_t byte;    // 1-based offset where reading stopped
};

// A JSON library error as a reader sees it: nlohmann's message without its exception tag
// ("[json.exception.parse_error.101] "), which says nothing to a reader.
std::string json_error_text(const nlohmann::json::exception& e);

// One JSON value from `text`. `observe`, when given, sees the parse events as nlohmann's
// callback parser hands them over (to note repeated keys, say).
std::variant<nlohmann::json, JsonFault> parse_outside_json(
    std::string_view text, const nlohmann::json::parser_callback_t& observe = nullptr);

}  // namespace vm
