// Fuzzes the reading of the RAR tool's extraction percentages: output cut into two blocks
// anywhere gives the same last percentage as the same output in one block. The first input byte
// says where the cut falls.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "check.hpp"
#include "pipeline/rar_output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t cut = output.empty() ? 0 : data[0] % (output.size() + 1);

  vm::PercentScanner whole;
  const std::optional<uint8_t> at_once = whole.feed(output);

  vm::PercentScanner split;
  const std::optional<uint8_t> first = split.feed(output.substr(0, cut));
  const std::optional<uint8_t> second = split.feed(output.substr(cut));
  FUZZ_CHECK((second ? second : first) == at_once);
  return 0;
}
