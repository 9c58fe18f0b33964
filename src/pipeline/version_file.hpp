// "version.lib", the small JSON file in every installed library folder that says which library
// and which version the folder holds: its record, reading and writing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vm {

inline constexpr std::string_view version_file_name = "version.lib";

struct VersionFile {
  int64_t prod_num = 0;
  std::string name;
  std::string version;
  std::string display_version;

  bool operator==(const VersionFile&) const = default;
};

// Keys in this order: prod_num, name, version, display_version.
void to_json(nlohmann::ordered_json& json, const VersionFile& file);

// Appends the record's compact JSON; fails with the JSON writer's message.
Result<void> encode_version_file(const VersionFile& file, std::string& out);

// The record from a file's text: an object (prod_num and name required) or an array of the
// values in key order (at least the first two). Fails with the JSON reader's message.
Result<VersionFile> decode_version_file(std::string_view text);

// Replaces the content of the folder's version file (the folder is not created).
Result<void> write_version_file(const std::filesystem::path& folder, const VersionFile& file);

// None when the folder has no version file.
Result<std::optional<VersionFile>> load_version_file(const std::filesystem::path& folder);

// Each of name, version and display version that is empty takes the given text.
VersionFile fill_version_defaults(VersionFile file, std::string_view name, std::string_view version,
                                  std::string_view display_version);

}  // namespace vm
