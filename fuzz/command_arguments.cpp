// Fuzzes the command argument parser and every reader of an argument: the scalar forms, the
// LibraryInput and FileInput lists, Preferences and ApiAuth, objects by key and arrays by position.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "api/api_auth.hpp"
#include "check.hpp"
#include "json/args.hpp"
#include "json/outside_json.hpp"
#include "store/file_input.hpp"
#include "store/library_input.hpp"
#include "store/preferences.hpp"

using nlohmann::json;

namespace {

template <typename T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// A record written back as an object with every key, and as an array in field order; both must
// read back to the same record.
json library_object(const vm::LibraryInput& l) {
  return {{"prod_num", l.prod_num},
          {"prod_name", or_null(l.prod_name)},
          {"date", or_null(l.date)},
          {"serial_no", or_null(l.serial_no)},
          {"download_code", or_null(l.download_code)},
          {"prod_version", or_null(l.prod_version)},
          {"discontinued", or_null(l.discontinued)},
          {"display_version", or_null(l.display_version)},
          {"nicnt_name", or_null(l.nicnt_name)},
          {"change_log", or_null(l.change_log)}};
}

json file_object(const vm::FileInput& f) {
  return {{"file_id", f.file_id},
          {"file_title", or_null(f.file_title)},
          {"filesize", or_null(f.filesize)},
          {"download_url", or_null(f.download_url)},
          {"md5_checksum", or_null(f.md5_checksum)},
          {"sha256_checksum", or_null(f.sha256_checksum)},
          {"first_file", or_null(f.first_file)},
          {"product_id", f.product_id},
          {"type", or_null(f.type)}};
}

json as_array(const json& object, std::initializer_list<const char*> keys) {
  json array = json::array();
  for (const char* key : keys) array.push_back(object.at(key));
  return array;
}

template <typename T>
void check_round_trip(const vm::Result<T>& read, json (*write)(const T&),
                      vm::Result<T> (*reader)(const json&), std::initializer_list<const char*> keys) {
  if (!read) return;
  const json written = write(*read);
  const auto by_key = reader(written);
  FUZZ_CHECK(by_key && write(*by_key) == written);
  const auto by_position = reader(as_array(written, keys));
  FUZZ_CHECK(by_position && write(*by_position) == written);
}

void read_as_every_argument(const json& value) {
  (void)vm::read_text(value);
  (void)vm::read_integer(value);
  (void)vm::read_boolean(value);
  (void)vm::read_number(value);
  (void)vm::read_optional_text(value);
  (void)vm::describe_json(value);

  // A record may never be read from an object that repeats a key.
  const bool repeats = vm::repeated_key(value).has_value();
  const auto library = vm::read_library_input(value);
  FUZZ_CHECK(!(library && repeats));
  check_round_trip<vm::LibraryInput>(
      library, &library_object, &vm::read_library_input,
      {"prod_num", "prod_name", "date", "serial_no", "download_code", "prod_version", "discontinued",
       "display_version", "nicnt_name", "change_log"});
  const auto file = vm::read_file_input(value);
  FUZZ_CHECK(!(file && repeats));
  check_round_trip<vm::FileInput>(file, &file_object, &vm::read_file_input,
                                  {"file_id", "file_title", "filesize", "download_url", "md5_checksum",
                                   "sha256_checksum", "first_file", "product_id", "type"});
  (void)vm::read_library_inputs(value);
  (void)vm::read_file_inputs(value);

  if (const auto preferences = vm::read_preferences(value)) {
    FUZZ_CHECK(!repeats);
    const json written = json::parse(vm::preferences_json(*preferences).dump());
    const auto again = vm::read_preferences(written);
    FUZZ_CHECK(again && vm::preferences_json(*again) == vm::preferences_json(*preferences));
  }

  if (const auto auth = vm::read_api_auth(value)) {
    const auto again = vm::read_api_auth(json{{"secret", auth->secret}, {"userId", auth->user_id}});
    FUZZ_CHECK(again && again->secret == auth->secret && again->user_id == auth->user_id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = vm::parse_arguments(text);
  // Noting repeated keys must not change what counts as JSON; only nesting past the limit does.
  FUZZ_CHECK(parsed.ok() == (json::accept(text) && !vm::first_overrun(text)));
  if (!parsed) return 0;
  // The readers see the whole value, as a record list does, and each member, as a command does.
  read_as_every_argument(*parsed);
  if (parsed->is_object() || parsed->is_array())
    for (const auto& member : *parsed) read_as_every_argument(member);
  return 0;
}
