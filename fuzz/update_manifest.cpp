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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = vm::parse_outside_json(text);
  const auto* value_ptr = std::get_if<nlohmann::json>(&parsed);
  // A value nested past the limit is refused before the reader could see it.
  if (vm::first_byte_past_depth(text)) FUZZ_CHECK(!value_ptr);
  if (!value_ptr) return 0;
  const nlohmann::json& value = *value_ptr;
  const auto manifest = vm::read_manifest(value);
  // The version is the one thing a manifest cannot do without.
  if (manifest) FUZZ_CHECK(value.is_array() ? !value.empty() : value.contains("version"));
  return 0;
}
