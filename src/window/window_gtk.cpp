// The launcher window on GTK 3 with WebKitGTK: one undecorated window around the page, the five
// page bindings and the start-up script. Everything here runs on the thread that called
// runLauncherWindow, except closeLauncherWindow and minimizeLauncherWindow, which only queue
// work onto that thread's main loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "window/window.h"
#include "window/window_scripts.h"
#include "platform/system.h"
#include "wininstall/wininstall.h"

namespace dv::launcher {

namespace {

constexpr std::string_view kTitle = "DV Rodu Vudivi — Drevanta Games";
constexpr int kWidth = 1180;
constexpr int kHeight = 700;
constexpr GdkRGBA kBackground = {11 / 255.0, 15 / 255.0, 22 / 255.0, 1.0};  // #0B0F16
constexpr std::string_view kRuntimeMissing = "WebView2 недоступен для DV Rodu Vudivi.";
constexpr const char* kMessageChannel = "dvWindow";
#ifdef DV_WINDOW_TEST_HOOK
// Set only by the window test, and read only by the test build: a script run once the page has
// loaded, its JSON result printed to standard error. A shipped launcher never runs a script
// named in its environment.
constexpr const char* kTestEvalVariable = "DV_WINDOW_TEST_EVAL";
#endif

// Page functions that forward to native code. Each returns the promise of its message, which
// the native side fulfils with the binding's JSON result.
constexpr std::string_view kBindingScriptTemplate = R"JS((() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.dvWindow;
  if (!channel) return;
  for (const name of NAMES) window[name] = (...args) => channel.postMessage([name, ...args]);
})();)JS";

std::string bindingScript() {
  std::string script(kBindingScriptTemplate);
  script.replace(script.find("NAMES"), 5,
                 Json(std::vector<std::string>(kBindingNames.begin(), kBindingNames.end())).dump());
  return script;
}

// The window's life as other threads see it. A close asked for before the window exists (an
// early termination request) is kept and carried out as soon as it does, so it is not lost.
enum class Phase { NotStarted, Starting, Open, Closed };
std::mutex phaseMutex;
Phase phase = Phase::NotStarted;
bool closeWanted = false;

// Touched only on the window's thread.
GtkWindow* window = nullptr;
std::string pageOrigin;

gboolean closeOnWindowThread(gpointer) {
  if (window) gtk_window_close(window);
  return G_SOURCE_REMOVE;
}

gboolean minimizeOnWindowThread(gpointer) {
  if (window) gtk_window_iconify(window);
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

struct FolderRequest {
  std::string initialFolder;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void replyJson(WebKitScriptMessageReply* reply, JSCContext* context, const Json& result) {
  JSCValue* value = jsc_value_new_from_json(context, result.dump().c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// The folder dialog runs its own loop; it is opened from the main loop rather than inside the
// browser's message signal.
gboolean pickFolderOnWindowThread(gpointer data) {
  auto* request = static_cast<FolderRequest*>(data);
  auto [folder, chosen] = wininstall::PickFolderDialog(request->initialFolder);
  replyJson(request->reply, request->context, chosen ? folder : std::string());
  webkit_script_message_reply_unref(request->reply);
  g_object_unref(request->context);
  delete request;
  return G_SOURCE_REMOVE;
}

std::string stringArgument(const Json& message) {
  return message.size() > 1 && message[1].is_string() ? message[1].get<std::string>() : std::string();
}

gboolean onBindingMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCContext* context = jsc_value_get_context(value);
  char* text = jsc_value_to_json(value, 0);
  auto message = parseJson(text ? text : "null");
  g_free(text);
  if (!message || !message->is_array() || message->empty() || !(*message)[0].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "bad binding call");
    return TRUE;
  }
  const std::string name = (*message)[0].get<std::string>();
  if (name == "dvPickFolder") {
    webkit_script_message_reply_ref(reply);
    g_idle_add(pickFolderOnWindowThread,
               new FolderRequest{stringArgument(*message), reply, JSC_CONTEXT(g_object_ref(context))});
    return TRUE;
  }
  if (name == "dvDragWindow")
    beginDrag();
  else if (name == "dvMinimizeWindow")
    gtk_window_iconify(window);
  else if (name == "dvCloseWindow")
    g_idle_add(closeOnWindowThread, nullptr);
  else if (name == "dvOpenFolder")
    wininstall::OpenExplorerFolder(stringArgument(*message));
  else {
    webkit_script_message_reply_return_error_message(reply, "unknown binding");
    return TRUE;
  }
  replyJson(reply, context, nullptr);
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
void onTestEvalDone(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  char* json = value ? jsc_value_to_json(value, 0) : nullptr;
  std::fprintf(stderr, "%s %s\n", kTestEvalVariable, json ? json : (error ? error->message : "null"));
  std::fflush(stderr);
  g_free(json);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  static bool evaluated = false;
  const char* script = g_getenv(kTestEvalVariable);
  if (event != WEBKIT_LOAD_FINISHED || evaluated || !script || !*script) return;
  evaluated = true;
  webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, onTestEvalDone, nullptr);
}
#endif

WebKitUserContentManager* contentManager() {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-with-reply-received::dvWindow", G_CALLBACK(onBindingMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageChannel, nullptr);
  for (const std::string& source : {bindingScript(), std::string(kStartupScript)}) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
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
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  g_object_unref(context);
  g_object_unref(data);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, devTools);
  // The page is one still picture with a few texts that change: painted in software it looks
  // the same, and the window keeps no GPU painting contexts, shader programs and tile textures
  // (about 70 MB, and most of the idle CPU, where the GL is a software one). The page uses no
  // backdrop filter, the one effect that would need composited layers.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_web_view_set_background_color(view, &kBackground);
  if (!devTools) g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
#ifdef DV_WINDOW_TEST_HOOK
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
#endif
  return view;
}

// Keyboard focus goes to the page whenever the window becomes active.
gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer view) {
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return FALSE;
}

std::string originOf(const std::string& address) {
  auto scheme = address.find("://");
  auto slash = scheme == std::string::npos ? std::string::npos : address.find('/', scheme + 3);
  return slash == std::string::npos ? address : address.substr(0, slash + 1);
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

bool runLauncherWindow(const std::string& pageAddress, const std::string& dataFolder, bool devTools) {
  setPhase(Phase::Starting);
  if (!dataFolder.empty()) (void)platform::makeDirs(dataFolder);
  if (!gtk_init_check(nullptr, nullptr)) {
    logLine(kRuntimeMissing);
    setPhase(Phase::Closed);
    return false;
  }
  pageOrigin = originOf(pageAddress);

  window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, std::string(kTitle).c_str());
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  styleLauncherWindow(window);
  WebKitWebView* view = createWebView(dataFolder, devTools);
  gtk_widget_set_size_request(GTK_WIDGET(view), kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "focus-in-event", G_CALLBACK(onFocusIn), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  webkit_web_view_load_uri(view, pageAddress.c_str());
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  setPhase(Phase::Open);

  gtk_main();

  window = nullptr;
  setPhase(Phase::Closed);
  return true;
}

void minimizeLauncherWindow() {
  std::lock_guard lock(phaseMutex);
  if (phase == Phase::Open) g_idle_add(minimizeOnWindowThread, nullptr);
}

void closeLauncherWindow() {
  std::lock_guard lock(phaseMutex);
  if (phase == Phase::Open)
    g_idle_add(closeOnWindowThread, nullptr);
  else if (phase == Phase::NotStarted || phase == Phase::Starting)
    closeWanted = true;
}

}  // namespace dv::launcher
