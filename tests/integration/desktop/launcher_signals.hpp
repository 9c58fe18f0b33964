// The taskbar progress as the desktop sees it: the launcher entry's Update signals on the session
// bus, collected while a test runs.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "glib_loop_thread.hpp"
#include "support/temp_dir.hpp"

namespace vm::testing {

// Update signals of the launcher entry, seen through a subscription on the session bus.
class LauncherSignals {
 public:
  LauncherSignals() : loop_([this] { subscribe(); }, [this] { unsubscribe(); }) {
    wait_for([&] { return ready_.load(); });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void subscribe() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_)
      subscription_ = g_dbus_connection_signal_subscribe(bus_, nullptr, "com.canonical.Unity.LauncherEntry",
                                                         "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                         &on_signal, this, nullptr);
    ready_ = true;
  }
  void unsubscribe() {
    if (!bus_) return;
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer self) {
    gchar* text = g_variant_print(parameters, FALSE);
    auto* me = static_cast<LauncherSignals*>(self);
    std::lock_guard lock(me->mutex_);
    me->seen_.emplace_back(text);
    g_free(text);
  }

  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  std::atomic<bool> ready_ = false;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  GlibLoopThread loop_;  // last: stops before what its callbacks use goes away
};

}  // namespace vm::testing
