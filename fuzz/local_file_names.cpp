// Fuzzes the names that downloaded files get on disk, from the address and from the library's
// name: whatever the service sends, a name is one component that stays inside its folder.
// The input is the library name, the file type and the download address, one per line.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "input_fields.hpp"
#include "pipeline/file_names.hpp"

namespace {

bool stays_in_its_folder(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [library, type, url] = input_fields<3>(data, size);

  if (url)
    if (const auto name = vm::file_name_from_url(*url)) FUZZ_CHECK(stays_in_its_folder(*name));

  vm::FileRow row;
  row.file_id = "1-1";
  if (type) row.type = std::string(*type);
  if (url) row.download_url = std::string(*url);
  const std::string library_name(library.value_or(""));
  if (const auto name = vm::local_file_name(library_name, row)) FUZZ_CHECK(stays_in_its_folder(*name));

  const auto target = vm::file_target_path("/libraries", library_name, row);
  if (target) FUZZ_CHECK(target->parent_path() == "/libraries");
  return 0;
}
