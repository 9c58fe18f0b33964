// UTF-8 checks and repairs, and the one way a path becomes text for the page.
// Invalid sequences become U+FFFD where text must be shown; stored text is checked strictly.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vm {

bool is_valid_utf8(std::string_view bytes);

// Every maximal invalid subsequence becomes one U+FFFD, as the WHATWG decoder does.
std::string to_valid_utf8(std::string_view bytes);

std::string path_text(const std::filesystem::path& path);

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace vm
