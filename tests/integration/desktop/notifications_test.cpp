// Desktop notifications against a stand-in notification service that owns
// org.freedesktop.Notifications on the private session bus and records each Notify call.

#include "platform/gtk/notifications.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <pango/pango.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "glib_loop_thread.hpp"
#include "support/temp_dir.hpp"

namespace vm::testing {
namespace {

// The interface as the bus sees it. The Notify arguments here are exactly what on_call unpacks.
constexpr const char* introspection = R"(<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
</interface></node>)";

// Keeps only the three texts the tests check; the icon, replaced id, actions, hints and timeout
// are dropped.
struct NotifyCall {
  std::string app_name, summary, body;
};

class NotificationService {
 public:
  // `capabilities` is what GetCapabilities answers; "body-markup" says the body is read as markup.
  explicit NotificationService(std::vector<std::string> capabilities = {"body"})
      : capabilities_(std::move(capabilities)), loop_([this] { serve(); }, [this] { stop(); }) {
    // The constructor blocks until the bus confirms the name, so a notification sent right after
    // it reaches this service. If that never comes, owned() stays false for the test to assert.
    wait_for([&] { return owned_.load(); });
  }
  bool owned() const { return owned_; }
  std::vector<NotifyCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // This runs on the loop thread with the loop's context as default, so method calls and the name
  // callback are dispatched there. The object is registered before the name is requested.
  void serve() {
    node_ = g_dbus_node_info_new_for_xml(introspection, nullptr);
    // GDBus keeps this pointer after registration, so it is static. Only method calls are handled;
    // there are no properties.
    static const GDBusInterfaceVTable vtable{&on_call, nullptr, nullptr, {}};
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node_->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
    name_ = g_bus_own_name_on_connection(
        bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<NotificationService*>(self)->owned_ = true;
        },
        nullptr, this, nullptr);
  }
  // The loop thread runs this after the loop ends. The flush sends the name release before the
  // reference is dropped, so a later service in the same test can own the name again.
  void stop() {
    g_bus_unown_name(name_);
    g_dbus_connection_unregister_object(bus_, object_);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(node_);
  }
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* me = static_cast<NotificationService*>(self);
    const std::string name = method;
    if (name == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      // "&s" borrows the strings from parameters, which are copied into the record while
      // parameters is still alive. The three nullptrs skip the actions, hints and timeout.
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                    nullptr, nullptr);
      {
        std::lock_guard lock(me->mutex_);
        me->calls_.push_back({app, summary, body});
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else if (name == "GetCapabilities") {
      // The pointers point into capabilities_, which outlives the call, and the trailing null ends
      // the list for "^as".
      std::vector<const gchar*> caps;
      for (const std::string& cap : me->capabilities_) caps.push_back(cap.c_str());
      caps.push_back(nullptr);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps.data()));
    } else {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
    }
  }

  const std::vector<std::string> capabilities_;
  GDBusNodeInfo* node_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  guint name_ = 0;
  std::atomic<bool> owned_ = false;
  // mutex_ guards calls_ between the loop thread, which appends, and the test thread, which
  // copies.
  std::mutex mutex_;
  std::vector<NotifyCall> calls_;
  GlibLoopThread loop_;  // last: stops before what its callbacks use goes away
};

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "no session bus: run under dbus-run-session";
  }
};

// No NotificationService exists in this test, so the call fails and the error names the missing
// service.
TEST_F(Notifications, WithoutAServiceAnswersTheBusErrorText) {
  const auto shown = gtk::show_notification("Valdrin Manager", "Successfully Installed", "Grand Piano");
  ASSERT_FALSE(shown);
  EXPECT_NE(shown.error().find("org.freedesktop.Notifications"), std::string::npos) << shown.error();
}

// A plain-text server must get the quotes in the body unchanged, in a single Notify call.
TEST_F(Notifications, ReachTheServiceWithTitleBodyAndProductName) {
  NotificationService service;
  ASSERT_TRUE(service.owned());
  const auto shown =
      gtk::show_notification("Valdrin Manager", "Successfully Installed", "Grand Piano \"Felt\"");
  ASSERT_TRUE(shown) << shown.error();
  const auto calls = service.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_name, "Valdrin Manager");
  EXPECT_EQ(calls[0].summary, "Successfully Installed");
  EXPECT_EQ(calls[0].body, "Grand Piano \"Felt\"");
}

// A library name is text: a server that reads body markup must show it as written, and one that
// does not must not be shown escapes.
TEST_F(Notifications, TheBodyShowsTheNameAsWrittenWhateverTheServerReads) {
  // The name mixes raw markup characters with an already escaped entity. For a markup server,
  // "&amp;" must arrive escaped again as "&amp;amp;" so that it shows as "&amp;".
  const std::string name = "R&B <Pads> 'Live' \"Felt\" &amp;";
  struct Case {
    std::vector<std::string> capabilities;
    bool markup;
  } cases[] = {{{"body"}, false}, {{"body", "body-markup", "actions"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markup ? "markup" : "plain text");
    NotificationService service(c.capabilities);
    ASSERT_TRUE(service.owned());
    const auto shown = gtk::show_notification("Valdrin Manager", "Successfully Installed", name);
    ASSERT_TRUE(shown) << shown.error();
    const auto calls = service.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "Successfully Installed");
    if (!c.markup) {
      EXPECT_EQ(calls[0].body, name);
      continue;
    }
    // What a markup-reading server shows.
    char* text = nullptr;
    GError* error = nullptr;
    // Accelerator marker 0 means no character is taken as an accelerator. text receives what a
    // markup server would display.
    ASSERT_TRUE(pango_parse_markup(calls[0].body.c_str(), -1, 0, nullptr, &text, nullptr, &error))
        << calls[0].body << ": " << (error ? error->message : "");
    EXPECT_EQ(std::string(text), name) << calls[0].body;
    g_free(text);
  }
}

}  // namespace
}  // namespace vm::testing
