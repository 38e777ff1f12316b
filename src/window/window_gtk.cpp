// The window's toolkit part on GTK 3, loaded by the window's own process (gtk_window_parts.h):
// one undecorated window, its look, the launcher's orders, and the page, which the page part
// makes. While the game runs and the window is minimised, the page is let go and the process
// starts itself again without the web engine; restored, or once the game has ended, the page is
// built again on the same address. Everything here runs on the window's thread.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/log.h"
#include "window/gtk_window_parts.h"
#include "window/window.h"
#include "window/window_size.h"

namespace dv::launcher {

namespace {

const WindowProcessSetup* setup = nullptr;
GtkWindow* window = nullptr;
std::unique_ptr<WebPage> page;   // null while the page is let go
MakeWebPage makePage = nullptr;  // the page part, once loaded in this process
std::string pageAddress;         // where a rebuilt page opens
std::string pageOrigin;
std::span<const unsigned char> emblem;
bool gameRunning = false;
bool iconified = false;
bool pageUpdateQueued = false;
int status = 0;

gboolean closeWindow(gpointer) {
  if (window) gtk_window_close(window);
  return G_SOURCE_REMOVE;
}

// The emblem at the size the window's icon is drawn at.
GdkPixbuf* emblemPixbuf() {
  constexpr int kIconSize = 64;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, emblem.data(), emblem.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* largest = gdk_pixbuf_loader_get_pixbuf(loader))
      icon = gdk_pixbuf_scale_simple(largest, kIconSize, kIconSize, GDK_INTERP_HYPER);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

// Follows the mouse until the button is released. A press that has already ended by the time
// the page's message arrives starts nothing, or the window would stick to the pointer.
void beginDrag() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(GTK_WIDGET(window)));
  gint x = 0, y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position(root, pointer, &x, &y, &mask);
  if (!(mask & GDK_BUTTON1_MASK)) return;
  gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
}

void queuePageUpdate();

// A page built again that cannot be shown ends the window as a missing engine does at start-up,
// rather than leave it blank.
void pageLost() {
  status = kPageLostStatus;
  gtk_main_quit();
}

bool showPage(bool first) {
  if (!makePage) makePage = setup->loadPage();
  if (!makePage) return false;
  page.reset(makePage({.window = window,
                       .address = pageAddress,
                       .origin = pageOrigin,
                       .dataFolder = setup->dataFolder,
                       .devTools = setup->devTools,
                       .first = first,
                       .actions = {.drag = beginDrag,
                                   .minimize = [] { gtk_window_iconify(window); },
                                   .close = [] { g_idle_add(closeWindow, nullptr); }},
                       .lost = pageLost,
                       .longCallEnded = queuePageUpdate}));
  if (gtk_window_is_active(window)) page->focus();
  return true;
}

// The page goes with its engine: the process starts itself again without the page part, so the
// engine's libraries and what they hold go too. Should that fail, it goes on without the page.
void releasePage() {
  pageAddress = page->ownAddress();
  page.reset();
  gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(window)));
  setup->restartIconic(pageAddress, gameRunning);
}

// The page is let go while the game runs behind a minimised window, and is there otherwise. A
// folder dialog still open keeps its page until it has answered.
gboolean updatePage(gpointer) {
  pageUpdateQueued = false;
  if (!window || status != 0) return G_SOURCE_REMOVE;
  bool wanted = !(gameRunning && iconified) || (page && page->awaitingLongCall());
  if (!wanted && page) {
    releasePage();
  } else if (wanted && !page && !showPage(false)) {
    pageLost();
  }
  return G_SOURCE_REMOVE;
}

// From the main loop, never inside a signal of the page being let go.
void queuePageUpdate() {
  if (pageUpdateQueued) return;
  pageUpdateQueued = true;
  g_idle_add(updatePage, nullptr);
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer) {
  bool now = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (now != iconified) {
    iconified = now;
    queuePageUpdate();
  }
  return FALSE;
}

// Keyboard focus goes to the page whenever the window becomes active.
gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer) {
  if (page) page->focus();
  return FALSE;
}

// Mapping the window again ends its iconified state, whose event builds a page let go.
void raise() {
  gtk_window_deiconify(window);
  gtk_window_present(window);
}

// One order of the launcher's per message; the launcher gone (its end of the socket closed)
// closes the window, which must not outlive it.
gboolean onOrder(gint descriptor, GIOCondition, gpointer) {
  char text[32];
  ssize_t n = ::recv(descriptor, text, sizeof text, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    closeWindow(nullptr);
    return G_SOURCE_REMOVE;
  }
  std::string_view order(text, static_cast<size_t>(n));
  if (order == kOrderMinimize) {
    gtk_window_iconify(window);
  } else if (order == kOrderRaise) {
    raise();
  } else if (order == kOrderGameRunning || order == kOrderGameEnded) {
    gameRunning = order == kOrderGameRunning;
    queuePageUpdate();
  } else if (order == kOrderClose) {
    closeWindow(nullptr);
  }
  return G_SOURCE_CONTINUE;
}

// A termination request to the window's process closes the window as the page's button does.
gboolean onTermination(gpointer) { return closeWindow(nullptr); }

std::string originOf(const std::string& address) {
  auto scheme = address.find("://");
  auto slash = scheme == std::string::npos ? std::string::npos : address.find('/', scheme + 3);
  return slash == std::string::npos ? address : address.substr(0, slash + 1);
}

GtkWindow* makeWindow() {
  auto* made = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(made, std::string(kWindowTitle).c_str());
  gtk_window_set_position(made, GTK_WIN_POS_CENTER);
  // The window keeps its size while it holds no page.
  gtk_widget_set_size_request(GTK_WIDGET(made), kWindowWidth, kWindowHeight);
  styleLauncherWindow(made);
  g_signal_connect(made, "focus-in-event", G_CALLBACK(onFocusIn), nullptr);
  g_signal_connect(made, "window-state-event", G_CALLBACK(onWindowState), nullptr);
  g_signal_connect(made, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  return made;
}

// The toolkit itself, without GL when the window starts minimised to hold no page: the web
// engine paints in software anyway, and a software GL alone would hold more memory than the
// rest of the window's process.
bool startToolkit(bool iconic) {
  // The program's name for the toolkit (its window class, its messages): the process runs the
  // launcher's own file under another name.
  g_set_prgname("dvlauncher");
  if (iconic) setenv("GDK_GL", "disable", 1);
  bool started = gtk_init_check(nullptr, nullptr);
  if (iconic) unsetenv("GDK_GL");  // not for what the window starts
  return started;
}

}  // namespace

void styleLauncherWindow(void* nativeWindow) {
  if (!nativeWindow) return;
  auto* target = GTK_WINDOW(nativeWindow);
  gtk_window_set_decorated(target, FALSE);
  gtk_window_set_resizable(target, FALSE);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #0B0F16; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(target)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  if (GdkPixbuf* icon = emblemPixbuf()) {
    gtk_window_set_icon(target, icon);
    g_object_unref(icon);
  }
}

extern "C" __attribute__((visibility("default"))) int dvRunWindow(const WindowProcessSetup& windowSetup) {
  setup = &windowSetup;
  emblem = windowSetup.emblemIcon;
  gameRunning = windowSetup.gameRunning;
  pageAddress = windowSetup.address;
  pageOrigin = originOf(windowSetup.address);
  if (!startToolkit(windowSetup.iconic)) {
    logLine(kRuntimeMissing);
    return kNoWindowStatus;
  }
  window = makeWindow();
  g_unix_fd_add(windowSetup.channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onOrder, nullptr);
  g_unix_signal_add(SIGTERM, onTermination, nullptr);
  g_unix_signal_add(SIGINT, onTermination, nullptr);

  if (windowSetup.iconic) {
    // Shown minimised, with no page until it is restored or the game ends.
    iconified = true;
    gtk_window_iconify(window);
    gtk_widget_show(GTK_WIDGET(window));
  } else {
    if (!showPage(true)) {
      logLine(kRuntimeMissing);
      return kNoWindowStatus;
    }
    gtk_widget_show_all(GTK_WIDGET(window));
    page->focus();
  }

  gtk_main();

  if (status != 0) {
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(gtk_main_quit), nullptr);
    gtk_widget_hide(GTK_WIDGET(window));
    logLine(kRuntimeMissing);
  }
  // The process ends now; the page went with the window.
  (void)page.release();
  window = nullptr;
  return status;
}

}  // namespace dv::launcher
