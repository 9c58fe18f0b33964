// One library as the page passes it to `db_upsert_libraries`, and the reader of the `libs`
// argument (objects by key or arrays by position, exact JSON forms).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vm {

struct LibraryInput {
  int64_t prod_num = 0;
  std::optional<std::string> prod_name;
  std::optional<int64_t> date;
  std::optional<std::string> serial_no;
  std::optional<std::string> download_code;
  std::optional<std::string> prod_version;
  std::optional<int64_t> discontinued;
  std::optional<std::string> display_version;
  std::optional<std::string> nicnt_name;
  std::optional<std::string> change_log;
};

Result<LibraryInput> read_library_input(const nlohmann::json& element);
Result<std::vector<LibraryInput>> read_library_inputs(const nlohmann::json& value);

}  // namespace vm
