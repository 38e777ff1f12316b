// The demo's stand-in for the game, published as "DV Varer.exe": it shows the session the
// launcher handed over (token masked) in a small window, or on its terminal without a display,
// and counts its starts in the player's profile, "profile.json" in its working folder (the
// install folder), as the real game keeps its profile there.
//   DV_DEMO_GAME_SECONDS  how long to stay up: without a display 20 s unless set; with a window,
//                         until it is closed, or for this long when set (the demo sets it when the
//                         window is on an invisible Xvfb screen, so a browser user is not stuck "in game")
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

// Reads the count of starts from the profile, writes it back one higher and returns it.
int countStart() {
  int starts = 0;
  std::ifstream in("profile.json");
  std::stringstream text;
  text << in.rdbuf();
  const std::string profile = text.str();
  if (auto at = profile.find("\"starts\":"); at != std::string::npos) starts = std::atoi(profile.c_str() + at + 9);
  ++starts;
  std::ofstream("profile.json") << "{\n  \"player\": \"demo\",\n  \"starts\": " << starts << "\n}\n";
  return starts;
}

}  // namespace

int main(int argc, char** argv) {
  std::string report = "DV Varer (демо) запущена.\nDV_SESSION_TOKEN: " + masked(variable("DV_SESSION_TOKEN")) +
                       "\nDV_AUTH_SERVER: " + variable("DV_AUTH_SERVER") +
                       "\nЗапусков в профиле: " + std::to_string(countStart()) + "\n";
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);

  const int seconds = std::atoi(variable("DV_DEMO_GAME_SECONDS").c_str());
  if (!gtk_init_check(&argc, &argv)) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds > 0 ? seconds : 20));
    return 0;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "DV Varer");
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 160);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(window), 16);
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new(report.c_str()), TRUE, TRUE, 0);
  // Its own way out: without a window manager there is no title bar to close it with.
  GtkWidget* quit = gtk_button_new_with_label("Выйти из игры");
  g_signal_connect_swapped(quit, "clicked", G_CALLBACK(gtk_widget_destroy), window);
  gtk_box_pack_start(GTK_BOX(box), quit, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (seconds > 0)
    g_timeout_add_seconds(
        static_cast<guint>(seconds),
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(quit);
  gtk_main();
  return 0;
}
