// Sending the support log to the maker in frames of at most 7000 bytes cut at line ends, one
// multipart upload per frame.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_auth.hpp"
#include "api/api_state.hpp"
#include "base/result.hpp"
#include "host/data_dir_state.hpp"

namespace vm {

inline constexpr size_t log_frame_limit = 7000;

// Consecutive whole lines of at most `log_frame_limit` bytes each (a longer line alone); together
// they hold every byte once. An empty log is one empty frame.
std::vector<std::string_view> cut_log_frames(std::string_view log);

// A multipart/form-data body with one part, field "logfile", file name "vm.log", no content type
// of its own.
std::string log_upload_form(std::string_view frame, std::string_view boundary);

// Posts every frame in order; stops at the first refusal.
Result<void> send_log_file(const ApiState& api, const DataDirState& data_dir, ApiAuth auth);

}  // namespace vm
