// The one parser of JSON that comes from outside the program (service replies, the update
// manifest, version files, the page's calls), which refuses values nested too deep or too many.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vm {

// Far above anything the service or the page sends. Copying, writing and comparing a JSON value
// recurse once per level, so a value deeper than this is refused before any of it is built.
inline constexpr std::size_t json_depth_limit = 512;

// The most keys and values a document may hold, keys counted like values. A built value costs
// some 100 bytes however few bytes of text stand for it ("{}," is three), so a byte bound alone
// would let a reply of a few MiB take gigabytes. The largest real document, an account's library
// list, holds about 60 a library (30 fields, each a key and a value): a few thousand libraries
// stay far below. The costliest reply within this and the reply's byte bound raises a call's
// peak by under 100 MiB (bench/reply-memory).
inline constexpr std::size_t json_value_limit = 500'000;

struct JsonBounds {
  std::size_t depth = json_depth_limit;
  std::size_t values = json_value_limit;
};

// Where a document first passes a bound, found by a scan of its text alone.
struct JsonOverrun {
  enum class Bound { depth, values };
  Bound bound;
  std::size_t byte;  // 1-based offset of the bracket, quote or token that passed it
};

// The first place where `text` opens an array or object inside `bounds.depth` others, or starts
// a key or value past `bounds.values` of them (brackets and quotes inside strings do not count):
// none when it stays within both. Exact for JSON; for other text, only a hint.
std::optional<JsonOverrun> first_overrun(std::string_view text, JsonBounds bounds = {});

struct JsonFault {
  enum class Kind { syntax, too_deep, too_many_values };
  Kind kind;
  std::string reason;  // a syntax reason may quote the bytes the parser stopped at
  std::size_t byte;    // 1-based offset where reading stopped
};

// A JSON library error as a reader sees it: nlohmann's message without its exception tag
// ("[json.exception.parse_error.101] "), which says nothing to a reader.
std::string json_error_text(const nlohmann::json::exception& e);

// Sees the parse events as they happen, with nlohmann's callback depths (a key of the outermost
// object is at 1, that object's end at 0); `parsed` is the key, the value or the finished
// container, which an observer may still change (to mark a repeated key, say). Nothing is
// discarded.
using JsonObserver =
    std::function<void(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed)>;

// One JSON value from `text`, refused past the bounds before any of it is built.
std::variant<nlohmann::json, JsonFault> parse_outside_json(std::string_view text,
                                                           const JsonObserver& observe = nullptr);

}  // namespace vm
