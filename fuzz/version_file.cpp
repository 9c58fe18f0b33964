// Fuzzes the reader of an installed library's version file: a record it reads is written back
// and read again unchanged.

#include "pipeline/version_file.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "json/outside_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto file = vm::decode_version_file(text);
  if (vm::first_overrun(text)) FUZZ_CHECK(!file);
  if (!file) return 0;
  std::string written;
  FUZZ_CHECK(vm::encode_version_file(*file, written));
  const auto again = vm::decode_version_file(written);
  FUZZ_CHECK(again && *again == *file);
  return 0;
}
