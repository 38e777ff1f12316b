// The demo's stand-in for the game, published as "DV Varer.exe": it shows the session the
// launcher handed over (token masked) in a small window, or on its terminal without a display.
//   DV_DEMO_GAME_SECONDS  how long to stay up without a display (default 20)
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Enough of the token to recognise it, never the whole secret.
std::string masked(const std::string& token) {
  if (token.empty()) return "(нет: вход не выполнен)";
  return token.substr(0, std::min<size_t>(6, token.size())) + "… (" + std::to_string(token.size()) + " символов)";
}

}  // namespace

int main(int argc, char** argv) {
  std::string report = "DV Varer (демо) запущена.\nDV_SESSION_TOKEN: " + masked(variable("DV_SESSION_TOKEN")) +
                       "\nDV_AUTH_SERVER: " + variable("DV_AUTH_SERVER") + "\n";
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);

  if (!gtk_init_check(&argc, &argv)) {
    int seconds = std::atoi(variable("DV_DEMO_GAME_SECONDS").c_str());
    std::this_thread::sleep_for(std::chrono::seconds(seconds > 0 ? seconds : 20));
    return 0;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "DV Varer");
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 160);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* label = gtk_label_new(report.c_str());
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_container_set_border_width(GTK_CONTAINER(window), 16);
  gtk_container_add(GTK_CONTAINER(window), label);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
