// libnotify wants one notify_init per process; after that, showing is a D-Bus call that is safe
// from any thread (GDBus serialises it).

#include "platform/gtk/notifications.hpp"

#include <libnotify/notify.h>

#include <memory>
#include <mutex>
#include <string>

namespace vm::gtk {
namespace {

// Servers that read markup in the body would take "R&B" or "<Pads>" in a library name for markup
// and show it mangled or not at all; the others show the body as it comes, escapes included.
bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (const GList* cap = caps; cap; cap = cap->next)
    markup = markup || g_strcmp0(static_cast<const char*>(cap->data), "body-markup") == 0;
  g_list_free_full(caps, g_free);
  return markup;
}

// Only what starts markup is escaped: GNOME Shell takes the XML entities for the quotes but
// not the numeric one that g_markup_escape_text writes for an apostrophe.
std::string escape_markup(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace

Result<void> show_notification(std::string_view app_name, const std::string& title, const std::string& body) {
  static std::once_flag once;
  static bool initialised = false;
  std::call_once(once, [&] { initialised = notify_init(std::string(app_name).c_str()); });
  if (!initialised) return fail("the notification service could not be initialised");

  struct Unref {
    void operator()(NotifyNotification* n) const { g_object_unref(n); }
  };
  const std::unique_ptr<NotifyNotification, Unref> notification(notify_notification_new(
      title.c_str(), server_reads_body_markup() ? escape_markup(body).c_str() : body.c_str(), nullptr));
  GError* error = nullptr;
  if (!notify_notification_show(notification.get(), &error)) {
    const std::string text = error ? error->message : "the notification could not be shown";
    if (error) g_error_free(error);
    return fail("{}", text);
  }
  return {};
}

}  // namespace vm::gtk
