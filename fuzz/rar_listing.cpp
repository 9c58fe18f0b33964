// Fuzzes the reading of the RAR tool's technical listing and the top folder its entries share:
// whatever the tool prints, a top folder is one piece of a path that stays inside the destination.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "pipeline/rar_output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto entries = vm::parse_listing(std::string_view(reinterpret_cast<const char*>(data), size));
  if (const auto top = vm::shared_top_folder(entries)) {
    FUZZ_CHECK(!top->empty() && *top != "." && *top != "..");
    FUZZ_CHECK(top->find_first_of("/\\") == std::string::npos);
  }
  return 0;
}
