// Readers of single JSON arguments. Each accepts exactly the JSON forms of its type and answers
// the reason of a refusal; the command binder turns that into the argument error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vm {

using nlohmann::json;

// A reader gets the argument's value; a missing key never reaches it.
template <typename T>
using ArgReader = Result<T> (*)(const json& value);

template <typename T>
struct Arg {
  using type = T;
  std::string_view key;
  ArgReader<T> read;
  bool optional = false;  // absent or null gives T{} (an empty optional)
};

Result<std::string> read_text(const json& value);
Result<int64_t> read_integer(const json& value);
Result<bool> read_boolean(const json& value);
Result<double> read_number(const json& value);
Result<std::optional<std::string>> read_optional_text(const json& value);
Result<std::optional<double>> read_optional_number(const json& value);
Result<std::optional<bool>> read_optional_boolean(const json& value);

// How the reasons name a JSON value: "string \"12\"", "floating point `12.0`", "null", ...
std::string describe_json(const json& value);

inline Arg<std::string> text(std::string_view key) { return {key, &read_text}; }
inline Arg<int64_t> integer(std::string_view key) { return {key, &read_integer}; }
inline Arg<bool> boolean(std::string_view key) { return {key, &read_boolean}; }
inline Arg<double> number(std::string_view key) { return {key, &read_number}; }
inline Arg<std::optional<std::string>> optional_text(std::string_view key) {
  return {key, &read_optional_text, true};
}
inline Arg<std::optional<double>> optional_number(std::string_view key) {
  return {key, &read_optional_number, true};
}
inline Arg<std::optional<bool>> optional_boolean(std::string_view key) {
  return {key, &read_optional_boolean, true};
}
template <typename T>
Arg<T> record(std::string_view key, ArgReader<T> reader) {
  return {key, reader};
}

// Records that reject a key given twice need to see duplicates, which a JSON object cannot hold.
// The argument parser marks such an object with this member, holding the repeated key.
inline constexpr std::string_view duplicate_key_marker = "\x01duplicate key";

// Parses a command's arguments, marking objects that repeat a key.
Result<json> parse_arguments(std::string_view text);

// The repeated key of a record object, if the parser found one.
std::optional<std::string> repeated_key(const json& object);

}  // namespace vm
