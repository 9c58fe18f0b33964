// One file as the page passes it to `db_upsert_files`, and the reader of the `files` argument
// (objects by key or arrays by position, exact JSON forms).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vm {

struct FileInput {
  std::string file_id;
  std::optional<std::string> file_title;
  std::optional<int64_t> filesize;
  std::optional<std::string> download_url;
  std::optional<std::string> md5_checksum;
  std::optional<std::string> sha256_checksum;
  std::optional<int64_t> first_file;
  int64_t product_id = 0;
  std::optional<std::string> type;
};

Result<FileInput> read_file_input(const nlohmann::json& element);
Result<std::vector<FileInput>> read_file_inputs(const nlohmann::json& value);

}  // namespace vm
