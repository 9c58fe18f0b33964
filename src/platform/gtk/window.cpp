// Window "main" and its web view settings. The window refuses every size change: it is not
// resizable, offers no maximize, and undoes a maximize that a window manager applies anyway.

#include "platform/gtk/window.hpp"

#include <gdk/gdkkeysyms.h>
#include <jsc/jsc.h>

#include <memory>
#include <string_view>

namespace vm {
// Raw PNG bytes linked in elsewhere; load_icon decodes them at run time.
extern const std::string_view window_icon_png;  // generated from icons/128x128.png
}

namespace vm::gtk {
namespace {

// Injected at document start in the top frame, so the flag exists before any of the page's own
// scripts read it.
constexpr const char* desktop_marker_script = "window.__VALDRIN_DESKTOP__ = true;";

// Returns a new reference or null, which the caller must unref. The loader is closed on both paths
// before it is released, and the pixbuf gets its own ref because it belongs to the loader unreffed
// below.
GdkPixbuf* load_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(window_icon_png.data()),
                              window_icon_png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    if (icon) g_object_ref(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

// The view shows the page's own files and nothing else: a dropped file, a link or a script that
// would load another address is refused, since any document in the view reaches the bridge.
gboolean keep_the_page(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
  // Responses pass unchecked; only the navigation action carries an address worth testing here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A prefix test: an address passes only when it begins with page_origin, so any other scheme
    // or host falls through to the ignore below.
    if (address && std::string_view(address).starts_with(page_origin)) return FALSE;
  }
  webkit_policy_decision_ignore(decision);  // also every new window
  return TRUE;
}

}  // namespace

MainWindow::MainWindow(const AppContext& context, const PageSource& source, Callbacks callbacks)
    : callbacks_(std::move(callbacks)) {
  const WindowConfig& config = context.window;
  WebKitWebContext* web_context = webkit_web_context_get_default();
  // The default web context is shared by the whole process, so only the first window constructed
  // registers the page schemes; later windows reuse them.
  static bool schemes_registered = false;
  if (!schemes_registered) {
    register_page_schemes(web_context, source);
    schemes_registered = true;
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler name is registered, so no message posted under "valdrin" arrives
  // before on_script_message is attached.
  g_signal_connect(content, "script-message-received::valdrin", G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "valdrin");
  WebKitUserScript* marker =
      webkit_user_script_new(desktop_marker_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, marker);
  // The content manager keeps its own reference to the script.
  webkit_user_script_unref(marker);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, config.scripts);
#ifdef NDEBUG
  // Release builds drop the inspector and swallow the context menu: returning TRUE from the
  // handler stops WebKit from showing it.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  g_signal_connect(view_, "decide-policy", G_CALLBACK(keep_the_page), nullptr);
  g_signal_connect(view_, "scroll-event", G_CALLBACK(on_scroll), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_decorated(window_, config.decorations);
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_default_size(window_, config.width, config.height);
  // The size request keeps the view from shrinking below the configured size, which together with
  // the default size fixes the window's first size.
  gtk_widget_set_size_request(GTK_WIDGET(view_), config.width, config.height);
  gtk_window_set_position(window_, config.centred ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_deletable(window_, config.closable);
  gtk_window_set_role(window_, config.label.c_str());
  if (GdkPixbuf* icon = load_icon()) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  // Loading starts before the window is shown, so the first page request is under way while GTK
  // maps it.
  webkit_web_view_load_uri(view_, start_address);
  gtk_widget_show_all(GTK_WIDGET(window_));
}

MainWindow::~MainWindow() {
  if (window_) {
    // Handlers go first so that destroying the widget here does not run on_destroy and call
    // destroyed() on an object already being torn down.
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

// Without a view, done runs at once, so a caller waiting on it (the script pump's in-flight flag)
// is never left stuck.
void MainWindow::run_script(const std::string& script, std::function<void()> done) {
  if (!view_) {
    done();
    return;
  }
  using Done = std::function<void()>;
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        // Takes back the callback released into the call's user data; it is freed after done runs,
        // whether or not the evaluation produced a value.
        const std::unique_ptr<Done> done(static_cast<Done*>(data));
        // A script that throws or a page that is still loading is no failure of the delivery.
        if (JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
          g_object_unref(value);
        (*done)();
      },
      std::make_unique<Done>(std::move(done)).release());
}

void MainWindow::minimize() {
  if (window_) gtk_window_iconify(window_);
}

void MainWindow::close() {
  if (window_) gtk_window_close(window_);
}

void MainWindow::start_drag(int page_x, int page_y, int page_button) {
  if (!window_) return;
  // A grab begun from a real press's button, root position and time is what the window manager
  // accepts; the page's own coordinates are used only when no press was recorded.
  if (last_press_.seen) {
    gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_.button),
                               static_cast<gint>(last_press_.x_root), static_cast<gint>(last_press_.y_root),
                               last_press_.time);
    return;
  }
  // No press reached the view (a synthetic event): place the grab where the page says.
  gint x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  // Page buttons count from 0 and GTK's from 1: page button 0 at page point (10, 5) with the
  // window at (100, 200) grabs with button 1 at (110, 205).
  gtk_window_begin_move_drag(window_, static_cast<gint>(page_button + 1), x + page_x, y + page_y,
                             GDK_CURRENT_TIME);
}

void MainWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Only string messages are passed on; other values are dropped without a callback.
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  static_cast<MainWindow*>(self)->callbacks_.message(std::move(message));
}

gboolean MainWindow::on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  // Zoom hot keys are off: the page has a fixed layout.
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_minus:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean MainWindow::on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
  // Ctrl with the wheel would zoom, so it is swallowed; plain scrolling goes through.
  return (event->state & GDK_CONTROL_MASK) ? TRUE : FALSE;
}

gboolean MainWindow::on_button(GtkWidget*, GdkEventButton* event, gpointer self) {
  if (event->type == GDK_BUTTON_PRESS) {
    auto& press = static_cast<MainWindow*>(self)->last_press_;
    // Only single presses are kept; double and triple press events leave the last record
    // untouched.
    press = {true, event->button, event->x_root, event->y_root, event->time};
  }
  return FALSE;  // the page still gets the press
}

gboolean MainWindow::on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
  // Either state triggers both undo calls, since one event may report maximized, fullscreen or
  // both.
  if (event->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) {
    gtk_window_unmaximize(GTK_WINDOW(widget));
    gtk_window_unfullscreen(GTK_WINDOW(widget));
  }
  return FALSE;
}

gboolean MainWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<MainWindow*>(self)->callbacks_.focus(true);
  return FALSE;
}

gboolean MainWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<MainWindow*>(self)->callbacks_.focus(false);
  return FALSE;
}

void MainWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  // Clearing the pointers turns minimize, close, start_drag and run_script into no-ops once GTK
  // has destroyed the widgets, and keeps the destructor from destroying them a second time.
  window->window_ = nullptr;
  window->view_ = nullptr;
  window->callbacks_.destroyed();
}

}  // namespace vm::gtk
