// The catalogue commands: purchased libraries, download and update file lists, and the address
// of the maker's manual download page for a library.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/api_auth.hpp"
#include "api/api_state.hpp"
#include "base/result.hpp"
#include "store/db_state.hpp"

namespace vm {

Result<nlohmann::json> api_get_libs(const ApiState& api, ApiAuth auth);

Result<nlohmann::json> api_get_update_files(const ApiState& api, ApiAuth auth, int64_t prod_num);

// `preferred_server` absent or null still sends `s`, empty.
Result<nlohmann::json> api_get_download_files(const ApiState& api, ApiAuth auth, std::string download_code,
                                              std::optional<std::string> preferred_server);

// Sends nothing: reads the library's download code and the chosen download server and answers
// the page address for the browser.
Result<std::string> api_direct_download_link(const DbState& db, const ApiState& api, int64_t prod_num);

}  // namespace vm
