// Argument readers with exact JSON forms, and the argument parser that keeps the news of
// repeated keys.

#include "json/args.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <vector>

#include "json/outside_json.hpp"

namespace vm {

// Strings appear in their dumped form with quotes and escapes, while signed and unsigned numbers
// both read as "integer", so `12` and `12.0` are described differently.
std::string describe_json(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::string:
      return fmt::format("string {}", value.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace {

// For example, the string "12" given where i64 is expected yields: invalid type: string "12",
// expected i64.
Error invalid_type(const json& value, std::string_view expected) {
  return fail("invalid type: {}, expected {}", describe_json(value), expected);
}

// Null gives an empty optional. Any other value must pass `read`, and that reader's refusal is
// passed on unchanged.
template <typename T>
Result<std::optional<T>> optional_of(const json& value, Result<T> (*read)(const json&)) {
  if (value.is_null()) return std::optional<T>{};
  auto r = read(value);
  if (!r) return std::move(r).take_error();
  return std::optional<T>(std::move(*r));
}

}  // namespace

Result<std::string> read_text(const json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

// nlohmann's is_number_integer is also true for unsigned values, so the first test excludes them.
// Unsigned values convert only up to INT64_MAX; 9223372036854775808 gets "invalid value", while a
// float such as 12.0 is refused as a type.
Result<int64_t> read_integer(const json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return fail("invalid value: integer `{}`, expected i64", u);
  }
  return invalid_type(value, "i64");
}

Result<bool> read_boolean(const json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

// Integers are accepted here as well and converted to double.
Result<double> read_number(const json& value) {
  if (!value.is_number()) return invalid_type(value, "f64");
  return value.get<double>();
}

Result<std::optional<std::string>> read_optional_text(const json& value) {
  return optional_of<std::string>(value, &read_text);
}
Result<std::optional<double>> read_optional_number(const json& value) {
  return optional_of<double>(value, &read_number);
}
Result<std::optional<bool>> read_optional_boolean(const json& value) {
  return optional_of<bool>(value, &read_boolean);
}

Result<json> parse_arguments(std::string_view text) {
  // One set of seen keys per open object; a repeated key is noted on the object when it closes.
  std::vector<std::set<std::string>> seen;
  // This stack runs parallel to `seen`, with one slot per open object, so nested objects track
  // their repeats independently.
  std::vector<std::optional<std::string>> repeated;
  std::string last_key;
  const JsonObserver note_repeats = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        seen.emplace_back();
        repeated.emplace_back();
        break;
      case json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        // Only the first repeated key of an object is kept; later repeats leave it unchanged.
        if (!seen.back().insert(key).second && !repeated.back()) repeated.back() = key;
        break;
      }
      case json::parse_event_t::object_end:
        // The marker is added as the object closes, so it lands on that object after all of its
        // members are parsed.
        if (repeated.back()) parsed[std::string(duplicate_key_marker)] = *repeated.back();
        seen.pop_back();
        repeated.pop_back();
        break;
      default:
        break;
    }
  };
  auto parsed = parse_outside_json(text, note_repeats);
  if (auto* value = std::get_if<json>(&parsed)) return std::move(*value);
  // A syntax fault gets no specific message and falls through to the generic one below.
  switch (std::get<JsonFault>(parsed).kind) {
    case JsonFault::Kind::too_deep:
      return fail("the arguments are nested deeper than {} levels", json_depth_limit);
    case JsonFault::Kind::too_many_values:
      return fail("the arguments hold more than {} keys and values", json_value_limit);
    case JsonFault::Kind::syntax:
      break;
  }
  return fail("the arguments are not valid JSON");
}

// A marker counts only when it is a string member of an object; anything else answers nothing.
std::optional<std::string> repeated_key(const json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(duplicate_key_marker);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace vm
