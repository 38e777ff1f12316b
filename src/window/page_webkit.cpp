// The window's page part on WebKitGTK, loaded by the window's process only while a page is shown
// (gtk_window_parts.h): the web view with the five page bindings and the start-up script, on
// the launcher's own origin only. Everything here runs on the window's thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/system.h"
#include "window/gtk_window_parts.h"
#include "window/launcher_bindings.h"
#include "window/page_bindings.h"
#include "window/window_scripts.h"
#include "window/window_size.h"

namespace dv::launcher {

namespace {

constexpr GdkRGBA kBackground = {11 / 255.0, 15 / 255.0, 22 / 255.0, 1.0};  // #0B0F16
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

// A window started minimised has no GL by choice (the page paints in software anyway): the
// engine's warning about it each time a page is built says nothing. Every other message goes
// where it would.
void onEngineWarning(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (message && std::string_view(message).starts_with("Disabled hardware acceleration because GTK failed")) return;
  g_log_default_handler(domain, level, message, nullptr);
}

class WebKitPage final : public WebPage {
 public:
  explicit WebKitPage(const PageOptions& options)
      : options_(options),
        address_(options.address),
        settled_(options.first),
        bindings_({.post = postToWindowThread,
                   // The folder dialog runs its own loop: it is opened from the main loop rather
                   // than inside the browser's message signal.
                   .startLong = [](PageBindings::Task task) { postToWindowThread(std::move(task)); },
                   // The page a dialog answers is kept until it has answered.
                   .longCall =
                       [this](bool running) {
                         if (!running && options_.longCallEnded) options_.longCallEnded();
                       }}) {
    for (LauncherBinding& binding : launcherBindings(options.actions))
      bindings_.add(binding.name, std::move(binding.function), binding.kind);
    view_ = createWebView();
    g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    gtk_widget_set_size_request(GTK_WIDGET(view_), kWindowWidth, kWindowHeight);
    gtk_container_add(GTK_CONTAINER(options.window), GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, address_.c_str());
    gtk_widget_show(GTK_WIDGET(view_));
  }

  // The view, its browser context and data manager go together, and with the last of them the
  // engine ends the page's web process. The page keeps nothing the launcher does not hold: a
  // page built again shows the state of its first poll.
  ~WebKitPage() override {
    bindings_.dropWaiting();
    if (!view_) return;  // gone with the window
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    WebKitWebView* old = std::exchange(view_, nullptr);
    g_object_remove_weak_pointer(G_OBJECT(old), reinterpret_cast<gpointer*>(&view_));
    gtk_widget_destroy(GTK_WIDGET(old));
  }

  WebKitPage(const WebKitPage&) = delete;
  WebKitPage& operator=(const WebKitPage&) = delete;

  std::string ownAddress() const override {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri && std::string_view(uri).starts_with(options_.origin) ? std::string(uri) : address_;
  }

  bool awaitingLongCall() const override { return bindings_.awaitingLongCall(); }

  void focus() override {
    if (view_) gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

 private:
  static gboolean onBindingMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer self) {
    if (!jsc_value_is_string(value)) return TRUE;
    char* text = jsc_value_to_string(value);
    static_cast<WebKitPage*>(self)->bindings_.receive(text ? text : "", replyTo(reply, jsc_value_get_context(value)));
    g_free(text);
    return TRUE;
  }

  // The window shows only the launcher's own page: the bindings must never be reachable from
  // another origin.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* request =
        webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(navigation));
    std::string_view uri = webkit_uri_request_get_uri(request);
    bool ownPage = uri.starts_with(static_cast<WebKitPage*>(self)->options_.origin) || uri == "about:blank";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !ownPage) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static void onLoadChanged(WebKitWebView* source, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    static_cast<WebKitPage*>(self)->settled_ = true;
#ifdef DV_WINDOW_TEST_HOOK
    if (!g_object_get_data(G_OBJECT(source), kTestEvalVariable)) {
      g_object_set_data(G_OBJECT(source), kTestEvalVariable, GINT_TO_POINTER(1));
      runTestScript(source);
    }
#else
    (void)source;
#endif
  }

  // A page built again whose web process ends before it has loaded means the engine can no
  // longer show it.
  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    auto* page = static_cast<WebKitPage*>(self);
    if (!page->settled_ && page->options_.lost) page->options_.lost();
  }

  WebKitUserContentManager* contentManager() {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    g_signal_connect(manager, "script-message-with-reply-received::dvWindow", G_CALLBACK(onBindingMessage), this);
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

  WebKitWebView* createWebView() {
    const std::string& dataFolder = options_.dataFolder;
    if (!dataFolder.empty()) (void)platform::makeDirs(dataFolder);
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
    webkit_settings_set_enable_developer_extras(settings, options_.devTools);
    // The page is one still picture with a few texts that change: painted in software it looks
    // the same, and the window keeps no GPU painting contexts, shader programs and tile
    // textures (about 70 MB, and most of the idle CPU, where the GL is a software one). The
    // page uses no backdrop filter, the one effect that would need composited layers.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_web_view_set_background_color(created, &kBackground);
    if (!options_.devTools) g_signal_connect(created, "context-menu", G_CALLBACK(onContextMenu), this);
    g_signal_connect(created, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(created, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(created, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
    return created;
  }

  PageOptions options_;
  std::string address_;
  bool settled_;  // the page has loaded, or is the window's first
  PageBindings bindings_;
  WebKitWebView* view_ = nullptr;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) WebPage* dvMakeWebPage(const PageOptions& options) {
  static const guint warnings = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, onEngineWarning, nullptr);
  (void)warnings;
  return new WebKitPage(options);
}

}  // namespace dv::launcher
