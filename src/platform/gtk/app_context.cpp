// Checks and assembles the compiled-in configuration. The checks guard against a bad edit of
// config/: a version that does not parse or a page table without its start page.

#include "platform/gtk/app_context.hpp"

#include <charconv>

#include "config/deployment.hpp"

namespace vm::gtk {
namespace {

bool is_version(std::string_view text) {
  for (int part = 0; part < 3; ++part) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    if (part < 2) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
  }
  return text.empty();
}

}  // namespace

Result<AppContext> build_context(std::span<const EmbeddedFile> page_files, const Settings& settings) {
  AppContext context;
  context.product_name = std::string(config::product_name);
  context.version = std::string(config::version);
  context.application_identifier = settings.application_identifier;
  context.window.title = context.product_name;
  context.page_files = page_files;

  if (!is_version(context.version)) return fail("the version {} is not a version number", context.version);
  bool has_start_page = false;
  for (const EmbeddedFile& file : page_files) has_start_page |= file.key == "/" + context.window.start_page;
  if (!has_start_page) return fail("the page files have no {}", context.window.start_page);
  return context;
}

}  // namespace vm::gtk
