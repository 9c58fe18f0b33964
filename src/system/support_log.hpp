// The support log: "vm.log" in the application-data folder, one tab-separated line per message,
// created on first use and only ever appended to.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace vm {

// The log's file name inside the application-data folder.
inline constexpr std::string_view support_log_name = "vm.log";

// Appends "{ms since 1970}\t{YYYY-MM-DDThh:mm:ssZ}\t{level}\t{message}\n" stamped with the system
// clock. Level and message are written as given, tabs and line breaks included.
Result<void> append_support_log(const std::filesystem::path& log_path, std::string_view level,
                                std::string_view message);

// The same with the instant given, so the stamp can be checked exactly.
Result<void> append_support_log(const std::filesystem::path& log_path, std::string_view level,
                                std::string_view message, std::chrono::system_clock::time_point now);

}  // namespace vm
