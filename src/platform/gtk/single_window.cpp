// GtkApplication does the bus side, registered without g_application_run: GTK's main loop runs the
// default context, where the activations arrive, and it hands an activation's startup id to the
// display before the window is presented.

#include "platform/gtk/single_window.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>
#include <system_error>

namespace vm::gtk {
namespace {

struct GFreeText {
  void operator()(gchar* text) const { g_free(text); }
};

std::string take_message(GError* error, const char* otherwise) {
  const std::string text = error ? error->message : otherwise;
  if (error) g_error_free(error);
  return text;
}

// The platform data of an activation: the startup id or activation token this start was given,
// under both names, as GLib's own launcher sends it (GTK 3 reads the first, GTK 4 the second).
GVariant* activation_data() {
  const auto variable = [](const char* name) -> const char* {
    const char* value = std::getenv(name);
    return value && *value && g_utf8_validate(value, -1, nullptr) ? value : nullptr;
  };
  const char* startup_id = variable("DESKTOP_STARTUP_ID");
  const char* token = variable("XDG_ACTIVATION_TOKEN");
  GVariantBuilder data;
  g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
  if (startup_id || token) {
    g_variant_builder_add(&data, "{sv}", "desktop-startup-id",
                          g_variant_new_string(startup_id ? startup_id : token));
    g_variant_builder_add(&data, "{sv}", "activation-token",
                          g_variant_new_string(token ? token : startup_id));
  }
  return g_variant_builder_end(&data);
}

}  // namespace

std::string single_window_id(std::string_view application_identifier, const std::filesystem::path& data_dir) {
  // The same folder named another way (a link, a dot) is the same program.
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::weakly_canonical(data_dir, ec);
  if (ec) folder = data_dir;
  const std::unique_ptr<gchar, GFreeText> digest(
      g_compute_checksum_for_string(G_CHECKSUM_SHA256, folder.c_str(), -1));
  // An element of an application id must not start with a digit.
  return std::string(application_identifier) + ".data_" + std::string(digest.get(), 16);
}

SingleWindow::SingleWindow(const std::string& id, std::function<void()> present)
    : application_(G_APPLICATION(gtk_application_new(
          id.c_str(),
          static_cast<GApplicationFlags>(G_APPLICATION_ALLOW_REPLACEMENT | G_APPLICATION_REPLACE)))),
      present_(std::move(present)) {
  g_signal_connect(
      application_, "activate",
      G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<SingleWindow*>(self)->present_(); }), this);
  // Only a program on the same folder takes the id over, and that is this process after an exec:
  // nothing to do, where the default would quit.
  g_signal_connect(application_, "name-lost",
                   G_CALLBACK(+[](GApplication*, gpointer) -> gboolean { return TRUE; }), nullptr);
}

SingleWindow::~SingleWindow() {
  g_signal_handlers_disconnect_by_data(application_, this);
  g_object_unref(application_);
}

Result<void> SingleWindow::offer() {
  GError* error = nullptr;
  if (!g_application_register(application_, nullptr, &error))
    return fail("a second start cannot bring this window to the front: {}",
                take_message(error, "the session bus refused the name"));
  if (!g_application_get_dbus_connection(application_))
    return fail("a second start cannot bring this window to the front: there is no session bus");
  if (g_application_get_is_remote(application_))
    return fail("a second start cannot bring this window to the front: another program owns {}",
                g_application_get_application_id(application_));
  return {};
}

Result<void> show_running_window(const std::string& id) {
  // It gives way at once should the running program take the id while this start asks for it.
  GApplication* application = g_application_new(id.c_str(), G_APPLICATION_ALLOW_REPLACEMENT);
  GError* error = nullptr;
  Result<void> shown;
  if (!g_application_register(application, nullptr, &error)) {
    shown = fail("{}", take_message(error, "the session bus refused the name"));
  } else if (GDBusConnection* bus = g_application_get_dbus_connection(application); !bus) {
    shown = fail("there is no session bus");
  } else if (!g_application_get_is_remote(application)) {
    shown = fail("the running program has no window to show");
  } else {
    // What g_application_activate sends, with the startup id that it leaves out: without one a
    // window manager that prevents focus stealing may only mark the window instead of raising it.
    g_dbus_connection_call(bus, id.c_str(), g_application_get_dbus_object_path(application),
                           "org.freedesktop.Application", "Activate",
                           g_variant_new("(@a{sv})", activation_data()), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    // The call is not answered; flushing sees it leave before this process does.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  g_object_unref(application);
  return shown;
}

}  // namespace vm::gtk
