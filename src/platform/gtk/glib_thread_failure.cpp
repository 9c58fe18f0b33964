// The handler of GLib's fatal messages while the window starts: a thread GLib could not start
// ends the start-up with the reason; any other message goes on to GLib's own handling.

#include "platform/gtk/glib_thread_failure.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <string_view>

#include "host/start_failure.hpp"

namespace vm::gtk {
namespace {

// g_thread_new's messages come from GLib's own domain, whichever library asked for the thread.
constexpr const char* glib_domain = "GLib";

// The reason in g_thread_new's message ("creating thread 'gmain': Error creating thread:
// <reason>"); empty for any other message.
std::string_view thread_failure(std::string_view message) {
  constexpr std::string_view creating = "creating thread '";
  constexpr std::string_view cause = "Error creating thread: ";
  if (!message.starts_with(creating)) return {};
  const auto at = message.find(cause);
  return at == std::string_view::npos ? message : message.substr(at + cause.size());
}

void on_fatal(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (const std::string_view reason = thread_failure(message ? message : ""); !reason.empty())
    cannot_start(fmt::format("no thread could be started: {}", reason));
  // GLib aborts once this returns, as it would have without the handler.
  g_log_default_handler(domain, level, message, nullptr);
}

}  // namespace

GlibThreadFailureEndsStart::GlibThreadFailureEndsStart()
    : handler_(g_log_set_handler(
          glib_domain,
          static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION), &on_fatal,
          nullptr)) {}

GlibThreadFailureEndsStart::~GlibThreadFailureEndsStart() { g_log_remove_handler(glib_domain, handler_); }

}  // namespace vm::gtk
