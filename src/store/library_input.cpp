// The record readers do the work: one field after another by name or position, in the order the
// record fixes, and the first field that does not read is the answer.

#include "store/library_input.hpp"

#include "json/args.hpp"
#include "json/record_fields.hpp"

namespace vm {

Result<LibraryInput> read_library_input(const nlohmann::json& element) {
  auto fields = RecordFields::open(element, "LibraryInput", 10);
  if (!fields) return std::move(fields).take_error();
  LibraryInput library;
  fields->read_required(0, "prod_num", &read_integer, library.prod_num);
  fields->read_optional(1, "prod_name", &read_text, library.prod_name);
  fields->read_optional(2, "date", &read_integer, library.date);
  fields->read_optional(3, "serial_no", &read_text, library.serial_no);
  fields->read_optional(4, "download_code", &read_text, library.download_code);
  fields->read_optional(5, "prod_version", &read_text, library.prod_version);
  fields->read_optional(6, "discontinued", &read_integer, library.discontinued);
  fields->read_optional(7, "display_version", &read_text, library.display_version);
  fields->read_optional(8, "nicnt_name", &read_text, library.nicnt_name);
  fields->read_optional(9, "change_log", &read_text, library.change_log);
  if (auto read = std::move(*fields).finish(); !read) return std::move(read).take_error();
  return library;
}

Result<std::vector<LibraryInput>> read_library_inputs(const nlohmann::json& value) {
  return read_record_list<LibraryInput>(value, &read_library_input);
}

}  // namespace vm
