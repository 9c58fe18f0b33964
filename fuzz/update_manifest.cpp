// Fuzzes the reader of the self-update's release manifest, from the text the server sends, parsed
// as the updater parses it.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>

#include "check.hpp"
#include "json/outside_json.hpp"
#include "updater/manifest.hpp"

namespace {

// Every value of `value` and every key of its objects.
std::size_t keys_and_values(const nlohmann::json& value) {
  std::size_t count = 1;
  if (value.is_object())
    for (const auto& member : value.items()) count += 1 + keys_and_values(member.value());
  else if (value.is_array())
    for (const auto& element : value) count += keys_and_values(element);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = vm::parse_outside_json(text);
  const auto* value_ptr = std::get_if<nlohmann::json>(&parsed);
  // A value nested past the limit is refused before the reader could see it.
  if (vm::first_overrun(text)) FUZZ_CHECK(!value_ptr);
  if (!value_ptr) return 0;
  const nlohmann::json& value = *value_ptr;
  // The scan ahead of the parser never counts fewer keys and values than are built (a repeated
  // key counts twice, but is built once), so its bound is a bound on what is built.
  const std::size_t built = keys_and_values(value);
  FUZZ_CHECK(vm::first_overrun(text, {vm::json_depth_limit, built - 1}).has_value());
  const auto manifest = vm::read_manifest(value);
  // The version is the one thing a manifest cannot do without.
  if (manifest) FUZZ_CHECK(value.is_array() ? !value.empty() : value.contains("version"));
  return 0;
}
