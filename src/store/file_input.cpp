// The record readers do the work: one field after another by name or position, in the order the
// record fixes, and the first field that does not read is the answer.

#include "store/file_input.hpp"

#include "json/args.hpp"
#include "json/record_fields.hpp"

namespace vm {

Result<FileInput> read_file_input(const nlohmann::json& element) {
  auto fields = RecordFields::open(element, "FileInput", 9);
  if (!fields) return std::move(fields).take_error();
  FileInput file;
  fields->read_required(0, "file_id", &read_text, file.file_id);
  fields->read_optional(1, "file_title", &read_text, file.file_title);
  fields->read_optional(2, "filesize", &read_integer, file.filesize);
  fields->read_optional(3, "download_url", &read_text, file.download_url);
  fields->read_optional(4, "md5_checksum", &read_text, file.md5_checksum);
  fields->read_optional(5, "sha256_checksum", &read_text, file.sha256_checksum);
  fields->read_optional(6, "first_file", &read_integer, file.first_file);
  fields->read_required(7, "product_id", &read_integer, file.product_id);
  fields->read_optional(8, "type", &read_text, file.type);
  if (auto read = std::move(*fields).finish(); !read) return std::move(read).take_error();
  return file;
}

Result<std::vector<FileInput>> read_file_inputs(const nlohmann::json& value) {
  return read_record_list<FileInput>(value, &read_file_input);
}

}  // namespace vm
