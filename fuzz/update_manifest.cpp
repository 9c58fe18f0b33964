// Fuzzes the reader of the self-update's release manifest, from the text the server sends.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "check.hpp"
#include "updater/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto value = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  const auto manifest = vm::read_manifest(value);
  // The version is the one thing a manifest cannot do without.
  if (manifest) FUZZ_CHECK(value.is_array() ? !value.empty() : value.contains("version"));
  return 0;
}
