// The picker runs without a nested loop: the answer arrives through the dialog's response signal.

#include "platform/gtk/folder_picker.hpp"

#include <memory>

namespace vm::gtk {
namespace {

using Done = std::function<void(std::optional<std::filesystem::path>)>;

// Takes ownership of the callback released in `show_folder_picker`; it is freed when this handler
// returns.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
  const std::unique_ptr<Done> done(static_cast<Done*>(data));
  std::optional<std::filesystem::path> folder;
  // Any other response, such as cancel or closing the dialog, and an accept with no filename both
  // give an empty result.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      folder = std::filesystem::path(name);
      g_free(name);
    }
  }
  // The dialog goes before `done` runs, so no later response can reach the freed callback.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  (*done)(std::move(folder));
}

}  // namespace

void show_folder_picker(GtkWindow* parent, const std::string& title,
                        const std::optional<std::filesystem::path>& start,
                        std::function<void(std::optional<std::filesystem::path>)> done) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Without `start` the chooser opens at its own default folder.
  if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->c_str());
  // The heap callback is handed to the signal; `on_response` is the only place that frees it.
  g_signal_connect(dialog, "response", G_CALLBACK(on_response),
                   std::make_unique<Done>(std::move(done)).release());
  gtk_widget_show(dialog);
}

}  // namespace vm::gtk
