// The launcher window on GTK 3 with WebKitGTK: one undecorated window around the page, the five
// page bindings and the start-up script. While the game runs and the window is minimised, the
// page and its web process are let go, and built again on the same address when the window is
// restored or the game ends. Everything here runs on the thread that called runLauncherWindow,
// except closeLauncherWindow, minimizeLauncherWindow, raiseLauncherWindow and
// setLauncherGameRunning, which only queue work onto that thread's main loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "window/launcher_bindings.h"
#include "window/page_bindings.h"
#include "window/window.h"
#include "window/window_scripts.h"
#include "window/window_size.h"
#include "platform/system.h"
#include "wininstall/wininstall.h"

namespace dv::launcher {

namespace {

constexpr GdkRGBA kBackground = {11 / 255.0, 15 / 255.0, 22 / 255.0, 1.0};  // #0B0F16
constexpr std::string_view kRuntimeMissing = "WebView2 недоступен для DV Rodu Vudivi.";
constexpr const char* kMessageChannel = "dvWindow";
#ifdef DV_WINDOW_TEST_HOOK
// Set only by the window test, and read only by the test build: a script run once the page has
// loaded, its JSON result printed to standard error. A shipped launcher never runs a script
// named in its environment.
constexpr const char* kTestEvalVariable = "DV_WINDOW_TEST_EVAL";
#endif

// The page's calls go as texts through the message handler, each of which the window answers
// on its own with the call's answer.
constexpr std::string_view kBindingChannel = R"JS((settle) => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.dvWindow;
  return channel ? (text) => channel.postMessage(text).then(settle) : null;
})JS";

// The window's life as other threads see it. A close asked for before the window exists (an
// early termination request) is kept and carried out as soon as it does, so it is not lost.
enum class Phase { NotStarted, Starting, Open, Closed };
std::mutex phaseMutex;
Phase phase = Phase::NotStarted;
bool closeWanted = false;

// Touched only on the window's thread.
GtkWindow* window = nullptr;
WebKitWebView* view = nullptr;  // null while the page is let go
std::string pageOrigin;
std::string pageAddress;  // where a rebuilt page opens: the last address of the launcher's own page
std::string browserData;
bool browserDevTools = false;
bool gameRunning = false;
bool iconified = false;
PageBindings* bindings = nullptr;  // while the window runs
bool pageSettled = false;          // the current page has loaded, or is the first one
bool pageUpdateQueued = false;
bool rebuildFailed = false;

gboolean closeOnWindowThread(gpointer) {
  if (window) gtk_window_close(window);
  return G_SOURCE_REMOVE;
}

gboolean minimizeOnWindowThread(gpointer) {
  if (window) gtk_window_iconify(window);
  return G_SOURCE_REMOVE;
}

// Mapping the window again ends its iconified state, whose event builds a page let go.
gboolean raiseOnWindowThread(gpointer) {
  if (!window) return G_SOURCE_REMOVE;
  gtk_window_deiconify(window);
  gtk_window_present(window);
  return G_SOURCE_REMOVE;
}

GdkPixbuf* emblemPixbuf() {
  std::string_view svg = wininstall::LauncherEmblemSvg();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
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

// From any thread, as the bindings' answers from a long call come.
bool postToWindowThread(PageBindings::Task task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) {
        (*static_cast<PageBindings::Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      new PageBindings::Task(std::move(task)), [](gpointer data) { delete static_cast<PageBindings::Task*>(data); });
  return true;
}

// The message's own reply, held until the call is answered; one never answered is let go
// with the page.
PageBindings::Reply replyTo(WebKitScriptMessageReply* reply, JSCContext* context) {
  std::shared_ptr<WebKitScriptMessageReply> held(webkit_script_message_reply_ref(reply),
                                                 webkit_script_message_reply_unref);
  std::shared_ptr<JSCContext> in(JSC_CONTEXT(g_object_ref(context)), g_object_unref);
  return [held, in](const std::string& answer) {
    JSCValue* value = jsc_value_new_from_json(in.get(), answer.c_str());
    webkit_script_message_reply_return_value(held.get(), value);
    g_object_unref(value);
  };
}

PageBindings::Host bindingHost() {
  return {.post = postToWindowThread,
          // The folder dialog runs its own loop: it is opened from the main loop rather than
          // inside the browser's message signal.
          .startLong = [](PageBindings::Task task) { postToWindowThread(std::move(task)); },
          // The page a dialog answers is kept until it has answered.
          .longCall =
              [](bool running) {
                if (!running) queuePageUpdate();
              }};
}

WindowActions windowActions() {
  return {.drag = beginDrag,
          .minimize = [] { gtk_window_iconify(window); },
          .close = [] { g_idle_add(closeOnWindowThread, nullptr); }};
}

gboolean onBindingMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  if (!bindings || !jsc_value_is_string(value)) return TRUE;
  char* text = jsc_value_to_string(value);
  bindings->receive(text ? text : "", replyTo(reply, jsc_value_get_context(value)));
  g_free(text);
  return TRUE;
}

// The window shows only the launcher's own page: the bindings must never be reachable from
// another origin.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitURIRequest* request =
      webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(navigation));
  std::string_view uri = webkit_uri_request_get_uri(request);
  bool ownPage = uri.starts_with(pageOrigin) || uri == "about:blank";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !ownPage) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

#ifdef DV_WINDOW_TEST_HOOK
void onTestEvalDone(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  char* json = value ? jsc_value_to_json(value, 0) : nullptr;
  std::fprintf(stderr, "%s %s\n", kTestEvalVariable, json ? json : (error ? error->message : "null"));
  std::fflush(stderr);
  g_free(json);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
}

// Once for every page the window builds; a script that gives a promise is answered when it settles.
void runTestScript(WebKitWebView* target) {
  const char* script = g_getenv(kTestEvalVariable);
  if (!script || !*script) return;
  std::string body = "return (" + std::string(script) + "\n);";
  webkit_web_view_call_async_javascript_function(target, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 onTestEvalDone, nullptr);
}
#endif

void onLoadChanged(WebKitWebView* source, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || source != view) return;
  pageSettled = true;
#ifdef DV_WINDOW_TEST_HOOK
  if (!g_object_get_data(G_OBJECT(source), kTestEvalVariable)) {
    g_object_set_data(G_OBJECT(source), kTestEvalVariable, GINT_TO_POINTER(1));
    runTestScript(source);
  }
#endif
}

// A rebuilt page whose web process ends before the page has loaded means the engine can no
// longer show it: the launcher then ends as it does when no window can be made at start-up,
// rather than leave a blank window.
void onWebProcessTerminated(WebKitWebView* source, WebKitWebProcessTerminationReason, gpointer) {
  if (source != view || pageSettled) return;
  rebuildFailed = true;
  gtk_main_quit();
}

WebKitUserContentManager* contentManager() {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-with-reply-received::dvWindow", G_CALLBACK(onBindingMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageChannel, nullptr);
  auto addScript = [manager](const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  };
  for (std::string_view name : kBindingNames) addScript(PageBindings::pageScript(name, kBindingChannel));
  addScript(std::string(kStartupScript));
  return manager;
}

WebKitWebView* createWebView(const std::string& dataFolder, bool devTools) {
  WebKitWebsiteDataManager* data =
      dataFolder.empty()
          ? webkit_website_data_manager_new(nullptr)
          : webkit_website_data_manager_new("base-data-directory", dataFolder.c_str(), "base-cache-directory",
                                            platform::joinPath(dataFolder, "cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  WebKitUserContentManager* manager = contentManager();
  auto* created = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  g_object_unref(context);
  g_object_unref(data);

  WebKitSettings* settings = webkit_web_view_get_settings(created);
  webkit_settings_set_enable_developer_extras(settings, devTools);
  // The page is one still picture with a few texts that change: painted in software it looks
  // the same, and the window keeps no GPU painting contexts, shader programs and tile textures
  // (about 70 MB, and most of the idle CPU, where the GL is a software one). The page uses no
  // backdrop filter, the one effect that would need composited layers.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_web_view_set_background_color(created, &kBackground);
  if (!devTools) g_signal_connect(created, "context-menu", G_CALLBACK(onContextMenu), nullptr);
  g_signal_connect(created, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(created, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  g_signal_connect(created, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), nullptr);
  return created;
}

// Keyboard focus goes to the page whenever the window becomes active.
gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer) {
  if (view) gtk_widget_grab_focus(GTK_WIDGET(view));
  return FALSE;
}

// A new web view with the bindings and the start-up script, on the page's address. The first
// page counts as loaded from the start: a web process lost on it is not a failed rebuild.
void showPage(bool first) {
  pageSettled = first;
  view = createWebView(browserData, browserDevTools);
  gtk_widget_set_size_request(GTK_WIDGET(view), kWindowWidth, kWindowHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, pageAddress.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (gtk_window_is_active(window)) gtk_widget_grab_focus(GTK_WIDGET(view));
}

// The view, its browser context and data manager go together, and with the last of them the
// engine ends the page's web process. The page keeps nothing the launcher does not hold: the
// rebuilt page shows the state of its first poll.
void releasePage() {
  if (const char* uri = webkit_web_view_get_uri(view); uri && std::string_view(uri).starts_with(pageOrigin))
    pageAddress = uri;
  WebKitWebView* old = std::exchange(view, nullptr);
  bindings->dropWaiting();
  gtk_widget_destroy(GTK_WIDGET(old));
}

// The page is let go while the game runs behind a minimised window, and is there otherwise.
// A folder dialog still open keeps its page until it has answered.
gboolean updatePageOnWindowThread(gpointer) {
  pageUpdateQueued = false;
  if (!window || rebuildFailed) return G_SOURCE_REMOVE;
  bool wanted = !(gameRunning && iconified) || bindings->awaitingLongCall();
  if (!wanted && view)
    releasePage();
  else if (wanted && !view)
    showPage(false);
  return G_SOURCE_REMOVE;
}

// From the main loop, never inside a signal of the view being let go.
void queuePageUpdate() {
  if (pageUpdateQueued) return;
  pageUpdateQueued = true;
  g_idle_add(updatePageOnWindowThread, nullptr);
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer) {
  bool now = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (now != iconified) {
    iconified = now;
    queuePageUpdate();
  }
  return FALSE;
}

struct GameRunning {
  bool running;
};

gboolean gameRunningOnWindowThread(gpointer data) {
  auto* change = static_cast<GameRunning*>(data);
  gameRunning = change->running;
  delete change;
  queuePageUpdate();
  return G_SOURCE_REMOVE;
}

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

void setPhase(Phase next) {
  std::lock_guard lock(phaseMutex);
  phase = next;
  if (next == Phase::Open && closeWanted) g_idle_add(closeOnWindowThread, nullptr);
}

}  // namespace

void enableDPIAwareness() {}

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

bool runLauncherWindow(const std::string& address, const std::string& dataFolder, bool devTools) {
  setPhase(Phase::Starting);
  if (!dataFolder.empty()) (void)platform::makeDirs(dataFolder);
  if (!gtk_init_check(nullptr, nullptr)) {
    logLine(kRuntimeMissing);
    setPhase(Phase::Closed);
    return false;
  }
  pageOrigin = originOf(address);
  pageAddress = address;
  browserData = dataFolder;
  browserDevTools = devTools;

  window = makeWindow();

  PageBindings pageBindings(bindingHost());
  for (LauncherBinding& binding : launcherBindings(windowActions()))
    pageBindings.add(binding.name, std::move(binding.function), binding.kind);
  bindings = &pageBindings;

  showPage(true);
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  setPhase(Phase::Open);

  gtk_main();

  if (rebuildFailed) {
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(gtk_main_quit), nullptr);
    gtk_widget_hide(GTK_WIDGET(window));
    logLine(kRuntimeMissing);
  }
  window = nullptr;
  view = nullptr;
  bindings = nullptr;
  setPhase(Phase::Closed);
  return !rebuildFailed;
}

void minimizeLauncherWindow() {
  std::lock_guard lock(phaseMutex);
  if (phase == Phase::Open) g_idle_add(minimizeOnWindowThread, nullptr);
}

void raiseLauncherWindow() {
  std::lock_guard lock(phaseMutex);
  if (phase == Phase::Open) g_idle_add(raiseOnWindowThread, nullptr);
}

void setLauncherGameRunning(bool running) {
  std::lock_guard lock(phaseMutex);
  if (phase == Phase::Starting || phase == Phase::Open) g_idle_add(gameRunningOnWindowThread, new GameRunning{running});
}

void closeLauncherWindow() {
  std::lock_guard lock(phaseMutex);
  if (phase == Phase::Open)
    g_idle_add(closeOnWindowThread, nullptr);
  else if (phase == Phase::NotStarted || phase == Phase::Starting)
    closeWanted = true;
}

}  // namespace dv::launcher
