// libnotify wants one notify_init per process; after that, showing is a D-Bus call that is safe
// from any thread (GDBus serialises it).

#include "platform/gtk/notifications.hpp"

#include <libnotify/notify.h>

#include <memory>
#include <mutex>

namespace vm::gtk {

Result<void> show_notification(std::string_view app_name, const std::string& title, const std::string& body) {
  static std::once_flag once;
  static bool initialised = false;
  std::call_once(once, [&] { initialised = notify_init(std::string(app_name).c_str()); });
  if (!initialised) return fail("the notification service could not be initialised");

  struct Unref {
    void operator()(NotifyNotification* n) const { g_object_unref(n); }
  };
  const std::unique_ptr<NotifyNotification, Unref> notification(
      notify_notification_new(title.c_str(), body.c_str(), nullptr));
  GError* error = nullptr;
  if (!notify_notification_show(notification.get(), &error)) {
    const std::string text = error ? error->message : "the notification could not be shown";
    if (error) g_error_free(error);
    return fail("{}", text);
  }
  return {};
}

}  // namespace vm::gtk
