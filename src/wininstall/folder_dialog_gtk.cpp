// The folder dialog: the toolkit's own folder chooser, on the window's thread.
#include <gtk/gtk.h>

#include "platform/system.h"
#include "wininstall/wininstall.h"

namespace dv::wininstall {

namespace {

// The visible top-level window the dialog belongs to, so it opens over the launcher and keeps
// it from being used meanwhile.
GtkWindow* ownerWindow() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* owner = nullptr;
  for (GList* item = windows; item && !owner; item = item->next)
    if (gtk_widget_get_visible(GTK_WIDGET(item->data))) owner = GTK_WINDOW(item->data);
  g_list_free(windows);
  return owner;
}

}  // namespace

std::pair<std::string, bool> PickFolderDialog(const std::string& initialFolder) {
  if (!gtk_init_check(nullptr, nullptr)) return {"", false};
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Выберите папку для установки DV Varer", ownerWindow(),
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Отмена", GTK_RESPONSE_CANCEL,
                                                  "Выбрать", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // A launcher closed meanwhile (by a termination request) takes the dialog with it.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  if (!initialFolder.empty() && platform::pathExists(initialFolder))
    gtk_file_chooser_set_current_folder(chooser, initialFolder.c_str());

  std::pair<std::string, bool> result{"", false};
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* folder = gtk_file_chooser_get_filename(chooser)) {
      result = {folder, true};
      g_free(folder);
    }
  }
  gtk_widget_destroy(dialog);
  return result;
}

}  // namespace dv::wininstall
