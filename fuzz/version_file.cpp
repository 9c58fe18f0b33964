// Fuzzes the reader of an installed library's version file: a record it reads is written back
// and read again unchanged.

#include "pipeline/version_file.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = vm::decode_version_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!file) return 0;
  std::string written;
  FUZZ_CHECK(vm::encode_version_file(*file, written));
  const auto again = vm::decode_version_file(written);
  FUZZ_CHECK(again && *again == *file);
  return 0;
}
