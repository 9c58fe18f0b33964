// The two address schemes of the window: "valdrin" serves the page files (the embedded table,
// or in a test build a folder named by VLDX_TEST_PAGE_DIR) and "valdrin-asset" serves local
// files under the application-data folder.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/embedded_files.hpp"

namespace vm::gtk {

inline constexpr const char* page_scheme = "valdrin";
inline constexpr const char* asset_scheme = "valdrin-asset";
inline constexpr const char* start_address = "valdrin://app/index.html";
// Every address of the page's own files starts with this.
inline constexpr std::string_view page_origin = "valdrin://app/";

struct PageSource {
  std::span<const EmbeddedFile> files;
#ifdef VM_TEST_PAGE_FOLDER
  // Serves the page from this folder instead of the embedded table; only test builds have it.
  std::optional<std::filesystem::path> test_page_dir;
#endif
  // The application-data folder, opened per request since setup creates it after the window.
  // Empty serves none.
  std::filesystem::path data_dir;
};

struct SchemeAnswer {
  int status = 404;
  std::string content_type = "text/plain; charset=utf-8";
  std::string owned;                         // the bytes read for this answer, or
  std::optional<std::string_view> borrowed;  // the bytes of an embedded file

  std::string_view bytes() const { return borrowed ? *borrowed : std::string_view(owned); }
};

// What an address of either scheme answers; no file outside the table or the scope is read.
SchemeAnswer answer_page_address(const PageSource& source, std::string_view address);

// Registers both schemes on `context`; `source` lives as long as the process.
void register_page_schemes(WebKitWebContext* context, const PageSource& source);

}  // namespace vm::gtk
