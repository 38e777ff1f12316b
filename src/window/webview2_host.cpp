#include "window/webview2_host.h"

#include <deque>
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
#include "window/com_objects.h"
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

// The page's calls go as web messages, and their answers come back as web messages.
constexpr std::string_view kBindingChannel = R"JS((settle) => {
  const webview = window.chrome && window.chrome.webview;
  if (!webview) return null;
  webview.addEventListener("message", (event) => settle(event.data));
  return (text) => webview.postMessage(text);
})JS";

// The host's top-level window, destroyed with its owner unless it has gone already. Its end
// posts the loop's quit (WM_DESTROY); one that the owner's destruction causes is taken back, so
// that it cannot end the next loop on this thread.
class OwnedWindow {
 public:
  OwnedWindow() = default;
  ~OwnedWindow() { destroy(); }
  OwnedWindow(const OwnedWindow&) = delete;
  OwnedWindow& operator=(const OwnedWindow&) = delete;

  // A window of the host's class, not shown yet; false when the class or the window cannot be
  // made.
  bool open(const std::string& title, int width, int height);
  void destroy() {
    HWND handle = std::exchange(handle_, nullptr);
    if (!handle || !IsWindow(handle)) return;
    SetWindowLongPtrW(handle, GWLP_USERDATA, 0);
    DestroyWindow(handle);
    MSG quit;
    while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
  }
  HWND get() const { return handle_; }

 private:
  HWND handle_ = nullptr;
};

HRESULT createBrowser(const WebView2Runtime& runtime, HWND window, const std::wstring& userDataFolder,
                      WebView2Host::State& state);
template <class Done>
bool pumpUntil(const Done& done);

}  // namespace

// Everything the host holds, released in one place (the destructor) whichever way the host
// ends: a start that failed half-way, or a window that ran.
struct WebView2Host::State {
  State(std::unique_ptr<WebView2Runtime> found, const WindowOptions& options)
      : runtime(std::move(found)), userDataFolder(toWide(options.userDataFolder)), devTools(options.devTools) {}
  ~State() {
    queue->close();
    closeBrowser();
    window.destroy();
    // Only once nothing of its browser is left, and never after a start that succeeded.
    if (!opened) runtime->unloadAfterFailure();
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  ComApartment apartment;  // left last, after every COM object has gone
  std::unique_ptr<WebView2Runtime> runtime;
  OwnedWindow window;
  ComPtr<wv::Environment> environment;
  ComPtr<wv::Controller> controller;
  ComPtr<wv::WebView> webView;
  std::string origin;
  std::string address;  // the page's last address on its own origin, where a new browser opens
  std::wstring userDataFolder;
  bool devTools = false;
  bool opened = false;  // the window and its first browser were made
  // Every start-up script in the order it was handed over, for each new browser.
  std::vector<std::string> startupScripts;
  bool releaseWhileMinimized = false;
  bool lost = false;

  std::shared_ptr<CallQueue> queue = std::make_shared<CallQueue>();
  std::shared_ptr<ScriptRegistrations> scripts = std::make_shared<ScriptRegistrations>();
  // A long call runs on a thread of its own, so that the window keeps painting and answering
  // the system; the window takes no input until the answer comes.
  PageBindings bindings{{.post = [queue = queue](PageBindings::Task task) { return queue->post(std::move(task)); },
                         .startLong = [](PageBindings::Task task) { std::thread(std::move(task)).detach(); },
                         .longCall = [this](bool running) { followLongCall(running); }}};

  // The window, placed and holding its first browser, not shown yet.
  bool open(const WindowOptions& options) {
    if (!apartment.enter() || !window.open(options.title, options.width, options.height)) return false;
    queue->window = window.get();
    placeOnMonitor(window.get(), options.width, options.height);
    SetWindowLongPtrW(window.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    opened = attachBrowser();
    return opened;
  }

  // The controller is closed before its last reference goes: that ends the runtime's processes.
  void closeBrowser() {
    if (controller) controller->Close();
    webView.Reset();
    controller.Reset();
    environment.Reset();
  }

  void fitBrowser() {
    if (!controller) return;
    RECT bounds{};
    GetClientRect(window.get(), &bounds);
    controller->put_Bounds(bounds);
  }

  // A minimised window hides the browser: the page learns that it is hidden and stops polling,
  // and the runtime may then suspend it. Restoring shows it again, which also resumes it.
  void followSize(WPARAM kind) {
    if (kind == SIZE_MINIMIZED || kind == SIZE_RESTORED || kind == SIZE_MAXIMIZED)
      PostMessageW(window.get(), kFollowGameMessage, 0, 0);
    if (!controller) return;
    if (kind == SIZE_MINIMIZED) {
      controller->put_IsVisible(FALSE);
      // Later, not now: a binding that minimised the window still answers the page, and a
      // message to the page would wake it again.
      PostMessageW(window.get(), kSuspendMessage, 0, 0);
    } else if (kind == SIZE_RESTORED || kind == SIZE_MAXIMIZED) {
      controller->put_IsVisible(TRUE);
      fitBrowser();
    }
  }

  void suspendWhileMinimized() {
    if (!webView || !IsIconic(window.get())) return;
    ComPtr<wv::WebView_3> suspendable;
    if (FAILED(webView.CopyTo(wv::IID_WebView_3, reinterpret_cast<void**>(suspendable.ReleaseAndGetAddressOf()))) ||
        !suspendable)
      return;  // an older runtime: hidden is all it gets
    suspendable->TrySuspend(makeHandler<SuspendDone>([](HRESULT, BOOL) { return S_OK; }).Get());
  }

  // The browser is let go while the game runs behind the minimised window, and is there
  // otherwise; a folder dialog still open keeps it until it has answered. Called from the loop,
  // never inside the browser's own events.
  void followGame() {
    if (address.empty()) return;  // not navigated yet: the first browser is still being made
    bool wanted = !(releaseWhileMinimized && IsIconic(window.get())) || bindings.awaitingLongCall();
    if (!wanted && controller)
      releaseBrowser();
    else if (wanted && !controller && !lost && IsWindow(window.get()))
      rebuildBrowser();
  }

  void followLongCall(bool running) {
    EnableWindow(window.get(), running ? FALSE : TRUE);
    if (running) return;
    SetForegroundWindow(window.get());
    PostMessageW(window.get(), kFollowGameMessage, 0, 0);
  }

  void releaseBrowser() {
    LPWSTR source = nullptr;
    if (webView && SUCCEEDED(webView->get_Source(&source))) {
      std::string shown = fromWide(takeString(source));
      if (shown.starts_with(origin)) address = shown;
    }
    bindings.dropWaiting();
    closeBrowser();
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
    if (made || !IsWindow(window.get())) return;
    closeBrowser();
    lost = true;
    DestroyWindow(window.get());  // its quit ends run()
  }

  bool attachBrowser();
  bool registerScript(const std::string& script);

  void runQueued() {
    for (auto& call : queue->take()) call();
  }

  // Only the page's own origin reaches the bindings.
  HRESULT onMessage(wv::WebMessageReceivedArgs* args) {
    LPWSTR raw = nullptr;
    if (FAILED(args->get_Source(&raw))) return S_OK;
    if (!fromWide(takeString(raw)).starts_with(origin)) return S_OK;
    raw = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&raw))) return S_OK;
    bindings.receive(fromWide(takeString(raw)), [this](const std::string& answer) {
      if (webView) webView->PostWebMessageAsJson(toWide(answer).c_str());
    });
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

bool OwnedWindow::open(const std::string& title, int width, int height) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (!registerWindowClass(instance)) return false;
  handle_ = CreateWindowExW(0, kWindowClass, toWide(title).c_str(), WS_OVERLAPPEDWINDOW, 0, 0, width, height, nullptr,
                            nullptr, instance, nullptr);
  return handle_ != nullptr;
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
  ComPtr<wv::Environment> environment;
  ComPtr<wv::Controller> controller;
};

// The controller, kept unless the creation was abandoned meanwhile.
ComPtr<ControllerDone> onControllerDone(const std::shared_ptr<BrowserCreation>& creation) {
  return makeHandler<ControllerDone>([creation](HRESULT error, wv::Controller* controller) {
    if (creation->abandoned) {
      if (controller) controller->Close();
      return S_OK;
    }
    creation->result = SUCCEEDED(error) && !controller ? E_POINTER : error;
    if (SUCCEEDED(creation->result)) creation->controller = controller;
    creation->done = true;
    return S_OK;
  });
}

// The environment, checked, then asked for the controller of `window`.
ComPtr<EnvironmentDone> onEnvironmentDone(const std::shared_ptr<BrowserCreation>& creation, HWND window,
                                          ComPtr<ControllerDone> onController) {
  return makeHandler<EnvironmentDone>([creation, window, onController](HRESULT error, wv::Environment* environment) {
    if (creation->abandoned) return S_OK;
    // What the runtime handed over must be the environment this host speaks to; anything else
    // would be called through the wrong table of methods.
    ComPtr<wv::Environment> checked;
    if (SUCCEEDED(error) && environment &&
        FAILED(environment->QueryInterface(wv::IID_Environment,
                                           reinterpret_cast<void**>(checked.ReleaseAndGetAddressOf()))))
      error = E_NOINTERFACE;
    if (SUCCEEDED(error) && checked) {
      creation->environment = checked;
      error = checked->CreateCoreWebView2Controller(window, onController.Get());
      if (SUCCEEDED(error)) return S_OK;
    }
    creation->result = FAILED(error) ? error : E_POINTER;
    creation->done = true;
    return S_OK;
  });
}

HRESULT createBrowser(const WebView2Runtime& runtime, HWND window, const std::wstring& userDataFolder,
                      WebView2Host::State& state) {
  auto creation = std::make_shared<BrowserCreation>();
  auto onEnvironment = onEnvironmentDone(creation, window, onControllerDone(creation));
  HRESULT started =
      runtime.createEnvironment(userDataFolder.empty() ? nullptr : userDataFolder.c_str(), onEnvironment.Get());
  if (FAILED(started)) {
    creation->result = started;
    creation->done = true;
  }
  if (!pumpUntil([&] { return creation->done; })) {
    creation->abandoned = true;
    creation->result = E_ABORT;
  }
  if (SUCCEEDED(creation->result)) {
    state.environment = std::move(creation->environment);
    state.controller = std::move(creation->controller);
  }
  creation->environment.Reset();
  creation->controller.Reset();
  return creation->result;
}

}  // namespace

// The environment and controller for the window, with the settings and the guards every page
// of the launcher needs. Shown as the window is: a browser made while minimised stays hidden.
bool WebView2Host::State::attachBrowser() {
  if (FAILED(createBrowser(*runtime, window.get(), userDataFolder, *this))) return false;
  if (FAILED(controller->get_CoreWebView2(webView.ReleaseAndGetAddressOf())) || !webView) return false;

  ComPtr<wv::Settings> settings;
  if (SUCCEEDED(webView->get_Settings(settings.ReleaseAndGetAddressOf())) && settings) {
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDevToolsEnabled(devTools ? TRUE : FALSE);
    settings->put_AreDefaultContextMenusEnabled(devTools ? TRUE : FALSE);
    // Ctrl+wheel and Ctrl+plus would zoom the fixed-size page by accident and push its bar off.
    settings->put_IsZoomControlEnabled(FALSE);
  }

  wv::EventToken token{};
  auto onPageMessage = makeHandler<MessageReceived>(
      [this](wv::WebView*, wv::WebMessageReceivedArgs* args) { return args ? onMessage(args) : S_OK; });
  webView->add_WebMessageReceived(onPageMessage.Get(), &token);
  auto onNavigation = makeHandler<NavigationStarting>([this](wv::WebView*, wv::NavigationStartingArgs* args) {
    LPWSTR uri = nullptr;
    if (args && SUCCEEDED(args->get_Uri(&uri)) && !ownPage(uri)) args->put_Cancel(TRUE);
    return S_OK;
  });
  webView->add_NavigationStarting(onNavigation.Get(), &token);
  webView->add_FrameNavigationStarting(onNavigation.Get(), &token);
  auto onNewWindow = makeHandler<NewWindowRequested>([](wv::WebView*, wv::NewWindowRequestedArgs* args) {
    if (args) args->put_Handled(TRUE);
    return S_OK;
  });
  webView->add_NewWindowRequested(onNewWindow.Get(), &token);

  fitBrowser();
  if (!IsIconic(window.get())) controller->put_IsVisible(TRUE);
  return true;
}

bool WebView2Host::State::registerScript(const std::string& script) {
  auto registrations = scripts;
  auto done = makeHandler<ScriptAdded>([registrations](HRESULT error, LPCWSTR) {
    --registrations->pending;
    if (FAILED(error)) registrations->failed = true;
    return S_OK;
  });
  ++registrations->pending;
  HRESULT started = webView->AddScriptToExecuteOnDocumentCreated(toWide(script).c_str(), done.Get());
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
  auto state = std::make_unique<State>(std::move(runtime), options);
  if (!state->open(options)) return nullptr;  // what it made goes with it
  ShowWindow(state->window.get(), SW_SHOW);
  UpdateWindow(state->window.get());
  return std::unique_ptr<WebView2Host>(new WebView2Host(std::move(state)));
}

WebView2Host::~WebView2Host() = default;

void* WebView2Host::nativeWindow() const { return state_->window.get(); }

bool WebView2Host::bind(const std::string& name, PageBindings::Function function, PageBindings::CallKind kind) {
  // A script the runtime refuses fails the navigation, so a binding left without it is never called.
  if (!state_->bindings.add(name, std::move(function), kind)) return false;
  return addStartupScript(PageBindings::pageScript(name, kBindingChannel));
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

void WebView2Host::close() { PostMessageW(state_->window.get(), WM_CLOSE, 0, 0); }

bool WebView2Host::dispatch(std::function<void()> call) { return state_->queue->post(std::move(call)); }

void WebView2Host::setReleaseWhileMinimized(bool release) {
  state_->releaseWhileMinimized = release;
  state_->followGame();
}

bool WebView2Host::hasBrowser() const { return static_cast<bool>(state_->controller); }

bool WebView2Host::browserLost() const { return state_->lost; }

}  // namespace dv::launcher
