// One signal per change; GDBus connections are safe to use from any thread.

#include "platform/gtk/taskbar_progress.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <string>

namespace vm::gtk {

// Fetches the session bus on every call and drops its reference before returning, so no connection
// is held between updates; each failure path frees the GError and returns its message as the error
// text.
Result<void> send_launcher_progress(std::optional<int> percent) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    const std::string text = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return fail("cannot reach the session bus: {}", text);
  }
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  // Out-of-range input is clamped, not refused: 150 gives 1.0, -5 gives 0.0, 42 gives 0.42. With
  // no percent the fraction is 0.0 and progress-visible below is false.
  const double fraction = percent ? std::clamp(*percent, 0, 100) / 100.0 : 0.0;
  g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(fraction));
  g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(percent.has_value()));
  const std::string uri(launcher_app_uri);
  const std::string path(launcher_object_path);
  const gboolean sent =
      g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry", "Update",
                                    g_variant_new("(sa{sv})", uri.c_str(), &properties), &error);
  // The flush pushes the signal out before the reference is dropped.
  if (sent) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!sent) {
    const std::string text = error ? error->message : "the signal could not be sent";
    if (error) g_error_free(error);
    return fail("cannot set the taskbar progress: {}", text);
  }
  return {};
}

}  // namespace vm::gtk
