#include "window/webview2_host.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <winsock2.h>  // before the ABI header's windows.h
#include <windows.h>
#include "window/webview2_abi.h"

#include "platform/library.h"
#include "platform/wide_text.h"
#include "window/webview2_runtime.h"
#include "window/window_size.h"

namespace dv::launcher {

namespace wv = dv::webview2;
using platform::windows::fromWide;
using platform::windows::toWide;

namespace {

constexpr wchar_t kWindowClass[] = L"DVRoduVudiviWebView2Host";
constexpr UINT kDispatchMessage = WM_APP + 0x44;
constexpr UINT kSuspendMessage = WM_APP + 0x45;
constexpr UINT kFollowGameMessage = WM_APP + 0x46;
#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

// One reference to a COM object, released on scope exit.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset() {
    if (pointer_) pointer_->Release();
    pointer_ = nullptr;
  }
  void adopt(T* pointer) {
    reset();
    pointer_ = pointer;
  }
  void share(T* pointer) {
    if (pointer) pointer->AddRef();
    adopt(pointer);
  }
  T** out() {
    reset();
    return &pointer_;
  }
  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

 private:
  T* pointer_ = nullptr;
};

// A completion or event handler whose Invoke forwards to a function.
template <class Interface, const GUID& kIid, class... Args>
class Handler final : public Interface {
 public:
  explicit Handler(std::function<HRESULT(Args...)> function) : function_(std::move(function)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kIid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

 private:
  std::atomic<ULONG> references_{1};
  std::function<HRESULT(Args...)> function_;
};

using EnvironmentDone =
    Handler<wv::EnvironmentCompletedHandler, wv::IID_EnvironmentCompletedHandler, HRESULT, wv::Environment*>;
using ControllerDone =
    Handler<wv::ControllerCompletedHandler, wv::IID_ControllerCompletedHandler, HRESULT, wv::Controller*>;
using MessageReceived = Handler<wv::WebMessageReceivedHandler, wv::IID_WebMessageReceivedHandler, wv::WebView*,
                                wv::WebMessageReceivedArgs*>;
using NavigationStarting = Handler<wv::NavigationStartingHandler, wv::IID_NavigationStartingHandler, wv::WebView*,
                                   wv::NavigationStartingArgs*>;
using NewWindowRequested = Handler<wv::NewWindowRequestedHandler, wv::IID_NewWindowRequestedHandler, wv::WebView*,
                                   wv::NewWindowRequestedArgs*>;
using SuspendDone = Handler<wv::TrySuspendCompletedHandler, wv::IID_TrySuspendCompletedHandler, HRESULT, BOOL>;
using ScriptAdded = Handler<wv::AddScriptCompletedHandler, wv::IID_AddScriptCompletedHandler, HRESULT, LPCWSTR>;

std::wstring takeString(LPWSTR text) {
  std::wstring value = text ? text : L"";
  if (text) CoTaskMemFree(text);
  return value;
}

// "http://127.0.0.1:8790/" from any address on that origin.
std::string originOf(const std::string& address) {
  auto scheme = address.find("://");
  auto slash = scheme == std::string::npos ? std::string::npos : address.find('/', scheme + 3);
  return slash == std::string::npos ? address + "/" : address.substr(0, slash + 1);
}

// The start-up scripts handed to the runtime: a script is in force only once the runtime has
// completed its registration, so the first navigation waits until none is pending. Shared with
// the completion handlers, which may run after the window has gone.
struct ScriptRegistrations {
  int pending = 0;
  bool failed = false;
};

// Calls queued onto the window's thread. Shared with the threads that post to it, so that a
// post after the window has gone finds it closed rather than freed.
struct CallQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> calls;  // under mutex
  bool accepting = true;                    // under mutex
  HWND window = nullptr;

  bool post(std::function<void()> call) {
    std::lock_guard lock(mutex);
    if (!accepting) return false;
    calls.push_back(std::move(call));
    if (PostMessageW(window, kDispatchMessage, 0, 0)) return true;
    calls.pop_back();
    return false;
  }
  std::deque<std::function<void()>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  void close() {
    std::lock_guard lock(mutex);
    accepting = false;
    calls.clear();
  }
};

// The window at its monitor's scaling, centred on that monitor. GetDpiForWindow is looked up:
// systems before Windows 10 1607 lack it, and scale nothing.
void placeOnMonitor(HWND window, int width, int height) {
  using DpiForWindow = UINT(WINAPI*)(HWND);
  static const auto dpiForWindow =
      platform::libraryFunction<DpiForWindow>(platform::loadSystemLibrary("user32.dll"), "GetDpiForWindow");
  UINT dpi = dpiForWindow ? dpiForWindow(window) : 96;
  MONITORINFO info{};
  info.cbSize = sizeof info;
  WindowRect monitor{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  WindowRect workArea = monitor;
  if (GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &info)) {
    const RECT& m = info.rcMonitor;
    const RECT& w = info.rcWork;
    monitor = {m.left, m.top, m.right - m.left, m.bottom - m.top};
    workArea = {w.left, w.top, w.right - w.left, w.bottom - w.top};
  }
  WindowRect placed = placeWindow(width, height, dpi, monitor, workArea);
  SetWindowPos(window, nullptr, placed.x, placed.y, placed.width, placed.height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// The page side of a binding: a promise per call, settled by the host's answer.
constexpr std::string_view kBindingScript = R"JS((() => {
  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  if (!window.__dvBindings) {
    const pending = new Map();
    let next = 0;
    webview.addEventListener("message", (event) => {
      const answer = event.data;
      if (!answer || typeof answer.id !== "number" || !pending.has(answer.id)) return;
      const { resolve, reject } = pending.get(answer.id);
      pending.delete(answer.id);
      if ("error" in answer) reject(new Error(answer.error)); else resolve(answer.result);
    });
    Object.defineProperty(window, "__dvBindings", { value: (method, params) => new Promise((resolve, reject) => {
      const id = ++next;
      pending.set(id, { resolve, reject });
      webview.postMessage(JSON.stringify({ id, method, params }));
    }) });
  }
  window[NAME] = (...params) => window.__dvBindings(NAME, params);
})();)JS";

HRESULT createBrowser(const WebView2Runtime& runtime, HWND window, const std::wstring& userDataFolder,
                      WebView2Host::State& state);
template <class Done>
bool pumpUntil(const Done& done);

}  // namespace

struct WebView2Host::State {
  std::unique_ptr<WebView2Runtime> runtime;
  HWND window = nullptr;
  bool comStarted = false;
  Ref<wv::Environment> environment;
  Ref<wv::Controller> controller;
  Ref<wv::WebView> webView;
  std::string origin;
  std::string address;  // the page's last address on its own origin, where a new browser opens
  std::wstring userDataFolder;
  bool devTools = false;
  // Every start-up script in the order it was handed over, for each new browser.
  std::vector<std::string> startupScripts;
  bool releaseWhileMinimized = false;
  bool lost = false;

  struct Bound {
    Binding function;
    bool inBackground = false;
  };
  std::map<std::string, Bound> bindings;
  // Page calls that arrived while a binding ran (its own message loop, a drag, delivers them)
  // or while a background binding has not answered yet; they run after it, in order.
  std::deque<Json> waitingCalls;
  bool inBinding = false;
  bool awaitingBackground = false;

  std::shared_ptr<CallQueue> queue = std::make_shared<CallQueue>();
  std::shared_ptr<ScriptRegistrations> scripts = std::make_shared<ScriptRegistrations>();

  void fitBrowser() {
    if (!controller) return;
    RECT bounds{};
    GetClientRect(window, &bounds);
    controller->put_Bounds(bounds);
  }

  // A minimised window hides the browser: the page learns that it is hidden and stops polling,
  // and the runtime may then suspend it. Restoring shows it again, which also resumes it.
  void followSize(WPARAM kind) {
    if (kind == SIZE_MINIMIZED || kind == SIZE_RESTORED || kind == SIZE_MAXIMIZED)
      PostMessageW(window, kFollowGameMessage, 0, 0);
    if (!controller) return;
    if (kind == SIZE_MINIMIZED) {
      controller->put_IsVisible(FALSE);
      // Later, not now: a binding that minimised the window still answers the page, and a
      // message to the page would wake it again.
      PostMessageW(window, kSuspendMessage, 0, 0);
    } else if (kind == SIZE_RESTORED || kind == SIZE_MAXIMIZED) {
      controller->put_IsVisible(TRUE);
      fitBrowser();
    }
  }

  void suspendWhileMinimized() {
    if (!webView || !IsIconic(window)) return;
    Ref<wv::WebView_3> suspendable;
    if (FAILED(webView->QueryInterface(wv::IID_WebView_3, reinterpret_cast<void**>(suspendable.out()))) || !suspendable)
      return;  // an older runtime: hidden is all it gets
    auto* done = new SuspendDone([](HRESULT, BOOL) { return S_OK; });
    suspendable->TrySuspend(done);
    done->Release();
  }

  // The browser is let go while the game runs behind the minimised window, and is there
  // otherwise. Called from the loop, never inside the browser's own events.
  void followGame() {
    if (address.empty()) return;  // not navigated yet: the first browser is still being made
    bool wanted = !(releaseWhileMinimized && IsIconic(window)) || awaitingBackground;
    if (!wanted && controller)
      releaseBrowser();
    else if (wanted && !controller && !lost && IsWindow(window))
      rebuildBrowser();
  }

  void releaseBrowser() {
    LPWSTR source = nullptr;
    if (webView && SUCCEEDED(webView->get_Source(&source))) {
      std::string shown = fromWide(takeString(source));
      if (shown.starts_with(origin)) address = shown;
    }
    waitingCalls.clear();
    controller->Close();
    webView.reset();
    controller.reset();
    environment.reset();
  }

  // A new browser as at start-up, its scripts registered before it navigates. A failure other
  // than the window closing meanwhile ends the window: the launcher then acts as it does when
  // no runtime is found at start-up.
  void rebuildBrowser() {
    scripts = std::make_shared<ScriptRegistrations>();
    bool made = attachBrowser();
    if (made)
      for (const std::string& script : startupScripts) registerScript(script);
    if (made) {
      const ScriptRegistrations& pending = *scripts;
      if (!pumpUntil([&] { return pending.pending == 0; })) return;  // closing
      made = !scripts->failed && SUCCEEDED(webView->Navigate(toWide(address).c_str()));
    }
    if (made || !IsWindow(window)) return;
    if (controller) controller->Close();
    webView.reset();
    controller.reset();
    environment.reset();
    lost = true;
    DestroyWindow(window);
  }

  bool attachBrowser();
  bool registerScript(const std::string& script);

  void runQueued() {
    for (auto& call : queue->take()) call();
  }

  void answer(const Json& id, const char* key, const Json& value) {
    if (!webView) return;
    Json reply = {{"id", id}, {key, value}};
    webView->PostWebMessageAsJson(toWide(reply.dump()).c_str());
  }

  void call(const Json& message) {
    const Json& id = message["id"];
    auto found = bindings.find(message["method"].get<std::string>());
    if (found == bindings.end()) {
      answer(id, "error", "unknown binding");
      return;
    }
    const Json& params = message.contains("params") && message["params"].is_array() ? message["params"] : Json::array();
    if (!found->second.inBackground) {
      answer(id, "result", found->second.function(params));
      return;
    }
    // The answer comes back through the queue, which runs only while this state lives.
    awaitingBackground = true;
    EnableWindow(window, FALSE);
    std::thread([this, queue = queue, function = found->second.function, params, id] {
      Json result = function(params);
      queue->post([this, id, result = std::move(result)] { finishBackground(id, result); });
    }).detach();
  }

  void finishBackground(const Json& id, const Json& result) {
    EnableWindow(window, TRUE);
    SetForegroundWindow(window);
    answer(id, "result", result);
    awaitingBackground = false;
    runWaitingCalls();
    PostMessageW(window, kFollowGameMessage, 0, 0);
  }

  void runWaitingCalls() {
    if (inBinding) return;
    inBinding = true;
    while (!waitingCalls.empty() && !awaitingBackground) {
      Json next = std::move(waitingCalls.front());
      waitingCalls.pop_front();
      call(next);
    }
    inBinding = false;
  }

  HRESULT onMessage(wv::WebMessageReceivedArgs* args) {
    LPWSTR raw = nullptr;
    if (FAILED(args->get_Source(&raw))) return S_OK;
    if (!fromWide(takeString(raw)).starts_with(origin)) return S_OK;
    raw = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&raw))) return S_OK;
    auto message = parseJson(fromWide(takeString(raw)));
    if (!message || !message->is_object() || !(*message)["id"].is_number_integer() || !(*message)["method"].is_string())
      return S_OK;  // not one of ours: nothing to answer
    waitingCalls.push_back(std::move(*message));
    runWaitingCalls();
    return S_OK;
  }

  bool ownPage(LPWSTR uri) {
    std::string address = fromWide(takeString(uri));
    return address.starts_with(origin) || address == "about:blank";
  }
};

namespace {

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* state = reinterpret_cast<WebView2Host::State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case kDispatchMessage:
      if (state) state->runQueued();
      return 0;
    case WM_SIZE:
      if (state) state->followSize(wParam);
      break;
    case kSuspendMessage:
      if (state) state->suspendWhileMinimized();
      return 0;
    case kFollowGameMessage:
      if (state) state->followGame();
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      // The browser places its own popups (a page's select lists) and tells accessibility
      // tools where it is from the parent's position; after a drag it must be told again.
      if (state && state->controller) state->controller->NotifyParentWindowPositionChanged();
      break;
    case WM_DPICHANGED: {
      // Moved to a monitor of another scaling: the system suggests the rectangle at its DPI.
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_ACTIVATE:
      // The page gets the keyboard whenever the window becomes active.
      if (state && state->controller && LOWORD(wParam) != WA_INACTIVE)
        state->controller->MoveFocus(wv::MoveFocusProgrammatic);
      break;
    case WM_DESTROY:
      if (state) state->queue->close();
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

bool registerWindowClass(HINSTANCE instance) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = windowProcedure;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.lpszClassName = kWindowClass;
  return RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// Runs the message loop until `done` holds or the queue ends; false if it ended first, in which
// case the quit is posted again for the next loop on this thread.
template <class Done>
bool pumpUntil(const Done& done) {
  MSG message;
  while (!done()) {
    BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got <= 0) {
      if (got == 0) PostQuitMessage(static_cast<int>(message.wParam));
      return false;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return true;
}

// The environment, then the controller for `window`; both asynchronous, so the loop runs
// meanwhile. What the completions write outlives this call: a runtime may complete after the
// loop was ended by a quit, and then its controller is closed unused.
struct BrowserCreation {
  HRESULT result = E_FAIL;
  bool done = false;
  bool abandoned = false;
  Ref<wv::Environment> environment;
  Ref<wv::Controller> controller;
};

HRESULT createBrowser(const WebView2Runtime& runtime, HWND window, const std::wstring& userDataFolder,
                      WebView2Host::State& state) {
  auto creation = std::make_shared<BrowserCreation>();
  auto* onController = new ControllerDone([creation](HRESULT error, wv::Controller* controller) {
    if (creation->abandoned) {
      if (controller) controller->Close();
      return S_OK;
    }
    creation->result = SUCCEEDED(error) && !controller ? E_POINTER : error;
    if (SUCCEEDED(creation->result)) creation->controller.share(controller);
    creation->done = true;
    return S_OK;
  });
  auto* onEnvironment =
      new EnvironmentDone([creation, window, onController](HRESULT error, wv::Environment* environment) {
        if (creation->abandoned) return S_OK;
        // What the runtime handed over must be the environment this host speaks to; anything
        // else would be called through the wrong table of methods.
        Ref<wv::Environment> checked;
        if (SUCCEEDED(error) && environment &&
            FAILED(environment->QueryInterface(wv::IID_Environment, reinterpret_cast<void**>(checked.out()))))
          error = E_NOINTERFACE;
        if (SUCCEEDED(error) && checked) {
          creation->environment.share(checked.get());
          error = checked->CreateCoreWebView2Controller(window, onController);
          if (SUCCEEDED(error)) return S_OK;
        }
        creation->result = FAILED(error) ? error : E_POINTER;
        creation->done = true;
        return S_OK;
      });
  HRESULT started = runtime.createEnvironment(userDataFolder.empty() ? nullptr : userDataFolder.c_str(), onEnvironment);
  if (FAILED(started)) {
    creation->result = started;
    creation->done = true;
  }
  if (!pumpUntil([&] { return creation->done; })) {
    creation->abandoned = true;
    creation->result = E_ABORT;
  }
  onEnvironment->Release();
  onController->Release();
  if (SUCCEEDED(creation->result)) {
    state.environment.share(creation->environment.get());
    state.controller.share(creation->controller.get());
  }
  creation->environment.reset();
  creation->controller.reset();
  return creation->result;
}

}  // namespace

// The environment and controller for the window, with the settings and the guards every page
// of the launcher needs. Shown as the window is: a browser made while minimised stays hidden.
bool WebView2Host::State::attachBrowser() {
  if (FAILED(createBrowser(*runtime, window, userDataFolder, *this))) return false;
  if (FAILED(controller->get_CoreWebView2(webView.out())) || !webView) return false;

  Ref<wv::Settings> settings;
  if (SUCCEEDED(webView->get_Settings(settings.out())) && settings) {
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDevToolsEnabled(devTools ? TRUE : FALSE);
    settings->put_AreDefaultContextMenusEnabled(devTools ? TRUE : FALSE);
    // Ctrl+wheel and Ctrl+plus would zoom the fixed-size page by accident and push its bar off.
    settings->put_IsZoomControlEnabled(FALSE);
  }

  wv::EventToken token{};
  auto* onPageMessage = new MessageReceived(
      [this](wv::WebView*, wv::WebMessageReceivedArgs* args) { return args ? onMessage(args) : S_OK; });
  webView->add_WebMessageReceived(onPageMessage, &token);
  onPageMessage->Release();
  auto* onNavigation = new NavigationStarting([this](wv::WebView*, wv::NavigationStartingArgs* args) {
    LPWSTR uri = nullptr;
    if (args && SUCCEEDED(args->get_Uri(&uri)) && !ownPage(uri)) args->put_Cancel(TRUE);
    return S_OK;
  });
  webView->add_NavigationStarting(onNavigation, &token);
  webView->add_FrameNavigationStarting(onNavigation, &token);
  onNavigation->Release();
  auto* onNewWindow = new NewWindowRequested([](wv::WebView*, wv::NewWindowRequestedArgs* args) {
    if (args) args->put_Handled(TRUE);
    return S_OK;
  });
  webView->add_NewWindowRequested(onNewWindow, &token);
  onNewWindow->Release();

  fitBrowser();
  if (!IsIconic(window)) controller->put_IsVisible(TRUE);
  return true;
}

bool WebView2Host::State::registerScript(const std::string& script) {
  auto registrations = scripts;
  auto* done = new ScriptAdded([registrations](HRESULT error, LPCWSTR) {
    --registrations->pending;
    if (FAILED(error)) registrations->failed = true;
    return S_OK;
  });
  ++registrations->pending;
  HRESULT started = webView->AddScriptToExecuteOnDocumentCreated(toWide(script).c_str(), done);
  done->Release();
  if (FAILED(started)) {
    // Refused outright: the handler will never run.
    --registrations->pending;
    registrations->failed = true;
  }
  return SUCCEEDED(started);
}

WebView2Host::WebView2Host(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<WebView2Host> WebView2Host::create(const WindowOptions& options) {
  // The runtime is found first, so a machine without one never sees a window.
  auto runtime = WebView2Runtime::find();
  if (!runtime) return nullptr;

  auto state = std::make_unique<State>();
  state->runtime = std::move(runtime);
  // The browser's objects live in a single-threaded apartment on this thread.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  state->comStarted = SUCCEEDED(com);
  if (com == RPC_E_CHANGED_MODE) {
    state->runtime->unloadAfterFailure();
    return nullptr;
  }

  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (!registerWindowClass(instance)) {
    state->runtime->unloadAfterFailure();
    if (state->comStarted) CoUninitialize();
    return nullptr;
  }
  state->window = CreateWindowExW(0, kWindowClass, toWide(options.title).c_str(), WS_OVERLAPPEDWINDOW, 0, 0,
                                  options.width, options.height, nullptr, nullptr, instance, nullptr);
  if (!state->window) {
    state->runtime->unloadAfterFailure();
    if (state->comStarted) CoUninitialize();
    return nullptr;
  }
  state->queue->window = state->window;
  placeOnMonitor(state->window, options.width, options.height);
  SetWindowLongPtrW(state->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state.get()));

  auto fail = [&] {
    state->controller.reset();
    state->environment.reset();
    SetWindowLongPtrW(state->window, GWLP_USERDATA, 0);
    DestroyWindow(state->window);
    // The window's end must not end the next loop on this thread.
    MSG quit;
    while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    state->runtime->unloadAfterFailure();
    if (state->comStarted) CoUninitialize();
    return nullptr;
  };

  state->userDataFolder = toWide(options.userDataFolder);
  state->devTools = options.devTools;
  if (!state->attachBrowser()) return fail();

  ShowWindow(state->window, SW_SHOW);
  UpdateWindow(state->window);
  return std::unique_ptr<WebView2Host>(new WebView2Host(std::move(state)));
}

WebView2Host::~WebView2Host() {
  state_->queue->close();
  if (state_->controller) state_->controller->Close();
  state_->webView.reset();
  state_->controller.reset();
  state_->environment.reset();
  if (IsWindow(state_->window)) {
    SetWindowLongPtrW(state_->window, GWLP_USERDATA, 0);
    DestroyWindow(state_->window);
  }
  if (state_->comStarted) CoUninitialize();
}

void* WebView2Host::nativeWindow() const { return state_->window; }

bool WebView2Host::bind(const std::string& name, Binding function) { return bindAs(name, std::move(function), false); }

bool WebView2Host::bindInBackground(const std::string& name, Binding function) {
  return bindAs(name, std::move(function), true);
}

bool WebView2Host::bindAs(const std::string& name, Binding function, bool inBackground) {
  if (name.empty() || state_->bindings.contains(name)) return false;
  std::string script(kBindingScript);
  std::string quoted = Json(name).dump();
  for (auto at = script.find("NAME"); at != std::string::npos; at = script.find("NAME", at + quoted.size()))
    script.replace(at, 4, quoted);
  if (!addStartupScript(script)) return false;
  state_->bindings.emplace(name, State::Bound{std::move(function), inBackground});
  return true;
}

bool WebView2Host::addStartupScript(const std::string& script) {
  state_->startupScripts.push_back(script);
  return state_->registerScript(script);
}

bool WebView2Host::navigate(const std::string& address) {
  state_->origin = originOf(address);
  state_->address = address;
  const ScriptRegistrations& scripts = *state_->scripts;
  // The window closed while waiting: nothing to show, and run() returns at once.
  if (!pumpUntil([&] { return scripts.pending == 0; })) return true;
  if (scripts.failed) return false;
  return SUCCEEDED(state_->webView->Navigate(toWide(address).c_str()));
}

void WebView2Host::run() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void WebView2Host::close() { PostMessageW(state_->window, WM_CLOSE, 0, 0); }

bool WebView2Host::dispatch(std::function<void()> call) { return state_->queue->post(std::move(call)); }

void WebView2Host::setReleaseWhileMinimized(bool release) {
  state_->releaseWhileMinimized = release;
  state_->followGame();
}

bool WebView2Host::hasBrowser() const { return static_cast<bool>(state_->controller); }

bool WebView2Host::browserLost() const { return state_->lost; }

}  // namespace dv::launcher
