// Window "main": a frameless, fixed-size GtkWindow holding the web view that shows the page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "platform/gtk/app_context.hpp"
#include "platform/gtk/page_scheme.hpp"

namespace vm::gtk {

class MainWindow {
 public:
  struct Callbacks {
    std::function<void(std::string message)> message;  // a script message from the page
    std::function<void(bool focused)> focus;
    std::function<void()> destroyed;
  };

  MainWindow(const AppContext& context, const PageSource& source, Callbacks callbacks);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Calls `done` once the page has run the script, or at once when there is no page.
  void run_script(const std::string& script, std::function<void()> done);
  void minimize();
  void close();
  // Moves the window with the pointer, from the last button press on the page.
  void start_drag(int page_x, int page_y, int page_button);

  GtkWindow* gtk_window() const { return window_; }

 private:
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer);
  static gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer);
  static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  Callbacks callbacks_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  struct Press {
    bool seen = false;
    guint button = 1;
    gdouble x_root = 0, y_root = 0;
    guint32 time = GDK_CURRENT_TIME;
  } last_press_;
};

}  // namespace vm::gtk
