// A stand-in for WebView2Loader.dll and for the runtime's own library, for tests only: just
// enough of the runtime's interface to drive the launcher's window host, with a dark child
// window where the page would be. The same source is built under both names; each answers
// through the entry point its name is called by. It writes
// what the host asked of it, one JSON object a line, to the file named by
// DV_WEBVIEW2_STANDIN_JOURNAL, and plays the page's part when the test asks it to.
//
// Settings, all optional:
//   DV_WEBVIEW2_STANDIN_FAIL=environment|controller   creation fails at that step
//   DV_WEBVIEW2_STANDIN_FAIL=interface  the environment handed over denies being one
//   DV_WEBVIEW2_STANDIN_PAGE_CALL=<json>   after navigation the page posts this message
//   DV_WEBVIEW2_STANDIN_FAIL=script    every start-up script's registration completes with a failure
//   DV_WEBVIEW2_STANDIN_CLOSE_MS=<ms>   after navigation, the system close command arrives
//   DV_WEBVIEW2_STANDIN_SCRIPT_DELAY_MS=<ms>   script registrations complete that late, from
//                                       another thread through the window thread's loop
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "window/webview2_abi.h"

namespace wv = dv::webview2;
using Json = nlohmann::ordered_json;

namespace {

// Null and empty text both give an empty string, so callers can pass optional arguments straight
// through.
std::string utf8(const wchar_t* text) {
  if (!text || !*text) return {};
  int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  // A length of -1 makes the conversion count the terminating null as well: L"abc" reports 4, and
  // the string is cut back to 3.
  out.resize(static_cast<size_t>(length) - 1);
  return out;
}

// Copies text into COM task memory, because the getters that return it pass ownership to the
// caller, who frees it with CoTaskMemFree.
wchar_t* taskString(const std::wstring& text) {
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy) wcscpy(copy, text.c_str());
  return copy;
}

std::string setting(const wchar_t* name) {
  wchar_t value[1024] = {};
  DWORD length = GetEnvironmentVariableW(name, value, 1024);
  // On success the length excludes the null; when the buffer is too small it is the size needed,
  // 1024 or more here. A missing, empty or overlong variable therefore reads as an empty string,
  // which the callers take as not set.
  return length > 0 && length < 1024 ? utf8(value) : std::string();
}

std::mutex journalMutex;
// Does nothing without a journal path. The file is opened and closed for each entry, so a finished
// line can be read while the host is still running, and append mode keeps the lines already there.
// The lock keeps entries from different threads whole.
void record(const Json& entry) {
  wchar_t path[1024] = {};
  DWORD length = GetEnvironmentVariableW(L"DV_WEBVIEW2_STANDIN_JOURNAL", path, 1024);
  if (length == 0 || length >= 1024) return;
  std::lock_guard lock(journalMutex);
  if (FILE* file = _wfopen(path, L"ab")) {
    std::string line = entry.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
  }
}

// Work posted to the thread that created the environment, as the runtime completes its
// asynchronous calls: through that thread's message loop.
constexpr wchar_t kMessageClass[] = L"DVWebView2StandInMessages";
constexpr UINT kRunPosted = WM_APP + 7;
HWND messageWindow = nullptr;
std::mutex postedMutex;
std::vector<std::function<void()>> posted;

LRESULT CALLBACK messageProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kRunPosted) {
    // The queue is emptied under the lock but run outside it, because a call may post another: a
    // host that asks for a controller from its environment handler comes back into
    // postToWindowThread, which takes the same non-recursive mutex. One message may run several
    // calls; the messages left over then find an empty queue.
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard lock(postedMutex);
      calls.swap(posted);
    }
    for (auto& call : calls) call();
    return 0;
  }
  if (message == WM_TIMER) {
    // The timer's ID is the host window's handle, set in Navigate. Windows timers repeat, so it is
    // killed at its first tick to send just one close command.
    KillTimer(window, wParam);
    if (HWND parent = reinterpret_cast<HWND>(wParam)) PostMessageW(parent, WM_SYSCOMMAND, SC_CLOSE, 0);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Callable from any thread. The call is queued before the message is posted, so the message never
// arrives ahead of its work. The message window must already exist; createEnvironment makes it.
void postToWindowThread(std::function<void()> call) {
  std::lock_guard lock(postedMutex);
  posted.push_back(std::move(call));
  PostMessageW(messageWindow, kRunPosted, 0, 0);
}

// Objects alive, for DllCanUnloadNow.
std::atomic<long> liveObjects{0};

// Reference counting shared by every object here.
template <class Interface, const GUID& kIid>
class Object : public Interface {
 public:
  // Counts every object of either kind of use, held by the host or by this library, so a reference
  // the host forgets shows up in DllCanUnloadNow.
  Object() { ++liveObjects; }
  virtual ~Object() { --liveObjects; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    // Only the environment can be denied, and only under its own interface ID: it still answers to
    // IUnknown. For other objects denies is false, as their ID is not the environment's.
    if (IsEqualIID(iid, kIid) && denies(iid)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kIid)) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The result of the decrement is kept in a local, since the object may be gone after the
    // delete and the count must not be read again.
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  static bool denies(REFIID iid) {
    return IsEqualIID(iid, wv::IID_Environment) && setting(L"DV_WEBVIEW2_STANDIN_FAIL") == "interface";
  }
  // A new object starts with one reference, which belongs to whoever created it. The code here
  // passes the object to a handler and then releases that reference, so a host that wants to keep
  // it must call AddRef during the call.
  std::atomic<ULONG> references_{1};
};

#define NOT_USED(name, ...) \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return E_NOTIMPL; }
// Refuses both halves of an event, subscribing and unsubscribing; no handler is stored and the
// token is left untouched.
#define NO_EVENT(name)                                                                        \
  HRESULT STDMETHODCALLTYPE add_##name(void*, wv::EventToken*) override { return E_NOTIMPL; } \
  HRESULT STDMETHODCALLTYPE remove_##name(wv::EventToken) override { return E_NOTIMPL; }

// Journals what the host sets but stores nothing: every getter answers TRUE, even after a put of
// FALSE. Tests learn the chosen values from the journal, under the property's name.
class Settings final : public Object<wv::Settings, wv::IID_Settings> {
#define SETTING(name)                                                           \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* value) override {                  \
    *value = TRUE;                                                              \
    return S_OK;                                                                \
  }                                                                             \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL value) override {                   \
    record({{"event", "setting"}, {"name", #name}, {"value", value != FALSE}}); \
    return S_OK;                                                                \
  }
  SETTING(IsScriptEnabled)
  SETTING(IsWebMessageEnabled)
  SETTING(AreDefaultScriptDialogsEnabled)
  SETTING(IsStatusBarEnabled)
  SETTING(AreDevToolsEnabled)
  SETTING(AreDefaultContextMenusEnabled)
  SETTING(AreHostObjectsAllowed)
  SETTING(IsZoomControlEnabled)
  SETTING(IsBuiltInErrorPageEnabled)
#undef SETTING
};

// Carries one page message to the host's handler. Each getter returns a fresh copy in task memory,
// so the strings outlive this object.
class MessageArgs final : public Object<wv::WebMessageReceivedArgs, wv::IID_WebMessageReceivedArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring message) : source_(std::move(source)), message_(std::move(message)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = taskString(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
    *json = taskString(L"\"" + message_ + L"\"");  // good enough: the host reads the string form
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    *text = taskString(message_);
    return S_OK;
  }

 private:
  std::wstring source_, message_;
};

class NavigationArgs final : public Object<wv::NavigationStartingArgs, wv::IID_NavigationStartingArgs> {
 public:
  explicit NavigationArgs(std::wstring uri) : uri_(std::move(uri)) {}
  // Holds the host's verdict after the handler returns; pageNavigates reads it directly for the
  // journal.
  bool cancelled = false;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = taskString(uri_);
    return S_OK;
  }
  NOT_USED(get_IsUserInitiated, BOOL*)
  NOT_USED(get_IsRedirected, BOOL*)
  NOT_USED(get_RequestHeaders, void**)
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
    *cancel = cancelled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancelled = cancel != FALSE;
    return S_OK;
  }

 private:
  std::wstring uri_;
};

// Offers a fixed address under the reserved .invalid domain, which never resolves, and remembers
// whether the host claimed the request for itself.
class NewWindowArgs final : public Object<wv::NewWindowRequestedArgs, wv::IID_NewWindowRequestedArgs> {
 public:
  bool handled = false;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = taskString(L"http://elsewhere.invalid/");
    return S_OK;
  }
  NOT_USED(put_NewWindow, wv::WebView*)
  NOT_USED(get_NewWindow, wv::WebView**)
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value != FALSE;
    return S_OK;
  }
};

class WebView;
// The view that posted page actions reach. Those actions check it when they run, not when they are
// queued, because the view may have been released in between.
WebView* currentWebView = nullptr;        // window thread only
std::vector<std::string> scriptsInForce;  // registrations completed, window thread only
bool pageVisible = false;                 // the controller's IsVisible, window thread only
// Declared ahead of its definition below because Navigate sets it; the page's paint code reads it.
extern std::wstring shownAddress;
// The child window to repaint after a navigation; set by the Controller's constructor and cleared
// by its Close.
HWND shownPage = nullptr;

// The page's side of the runtime, with the later interface that can suspend it: it answers to
// both interface IDs, as the runtime does.
class WebView final : public Object<wv::WebView_3, wv::IID_WebView> {
 public:
  explicit WebView(HWND parent) : parent_(parent) {
    currentWebView = this;
    scriptsInForce.clear();  // a new browser has none yet
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    // The base template knows a single interface ID, so the later one is answered here and the
    // rest is left to it. One object and one reference count serve both.
    if (!IsEqualIID(iid, wv::IID_WebView_3)) return Object::QueryInterface(iid, out);
    *out = static_cast<wv::WebView_3*>(this);
    AddRef();
    return S_OK;
  }
  ~WebView() override {
    // Cleared only if it still points here: a newer view may have taken the place already, and
    // must keep it.
    if (currentWebView == this) currentWebView = nullptr;
    for (IUnknown* handler : {static_cast<IUnknown*>(onMessage_), static_cast<IUnknown*>(onNavigation_),
                              static_cast<IUnknown*>(onNewWindow_)})
      if (handler) handler->Release();
  }

  // The page posts a message, as window.chrome.webview.postMessage would.
  void pagePosts(const std::wstring& source, const std::wstring& message) {
    if (!onMessage_) return;
    auto* args = new MessageArgs(source, message);
    onMessage_->Invoke(this, args);
    // Drops the creator's reference; the arguments are destroyed here unless the handler took one
    // of its own.
    args->Release();
  }
  void pageNavigates(const std::wstring& uri) {
    if (!onNavigation_) return;
    auto* args = new NavigationArgs(uri);
    onNavigation_->Invoke(this, args);
    // Written after the handler has run, so that it holds the host's decision. No page is loaded
    // either way: shownAddress stays as the last Navigate left it.
    record({{"event", "navigationStarting"}, {"uri", utf8(uri.c_str())}, {"cancelled", args->cancelled}});
    args->Release();
  }
  void pageOpensWindow() {
    if (!onNewWindow_) return;
    auto* args = new NewWindowArgs();
    onNewWindow_->Invoke(this, args);
    // Follows the handler for the same reason: handled is false until the host sets it.
    record({{"event", "newWindow"}, {"handled", args->handled}});
    args->Release();
  }

  HRESULT STDMETHODCALLTYPE get_Settings(wv::Settings** settings) override {
    *settings = new Settings();
    return S_OK;
  }
  NOT_USED(get_Source, LPWSTR*)
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    // What the window looks like once the host has styled and bound it, as the test reads it.
    RECT rect{};
    GetWindowRect(parent_, &rect);
    // Looks only at registrations that have completed. A host that navigates too early is thus
    // visible in the journal: with its one script still pending, scriptsInForce is 0 and
    // launcherFlag is false.
    bool launcherFlag = false;
    for (const std::string& script : scriptsInForce)
      launcherFlag = launcherFlag || script.find("window.__DV_LAUNCHER__ = true;") != std::string::npos;
    // The rectangle is written as left, top, width and height, so edges 100 and 1100 give a width
    // of 1000. The style is masked to 32 bits because a set top bit, as in WS_POPUP, would be
    // sign-extended by the cast to 64 bits.
    record({{"event", "navigate"},
            {"uri", utf8(uri)},
            {"scriptsInForce", scriptsInForce.size()},
            {"launcherFlag", launcherFlag},
            {"style", static_cast<uint64_t>(GetWindowLongPtrW(parent_, GWL_STYLE)) & 0xFFFFFFFFu},
            {"rect", {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top}},
            {"screen", {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}},
            {"classBrush", GetClassLongPtrW(parent_, GCLP_HBRBACKGROUND) != 0},
            {"bigIcon", SendMessageW(parent_, WM_GETICON, ICON_BIG, 0) != 0},
            {"smallIcon", SendMessageW(parent_, WM_GETICON, ICON_SMALL, 0) != 0}});
    shownAddress = uri ? uri : L"";
    if (shownPage) InvalidateRect(shownPage, nullptr, TRUE);
    std::string pageCall = setting(L"DV_WEBVIEW2_STANDIN_PAGE_CALL");
    if (!pageCall.empty()) {
      std::wstring from = shownAddress, text(pageCall.begin(), pageCall.end());  // ASCII by contract
      // Queued rather than called, so Navigate returns to the host before the message reaches it.
      // The message gives the address just navigated to as its source.
      postToWindowThread([from, text] {
        if (currentWebView) currentWebView->pagePosts(from, text);
      });
    }
    std::string closeAfter = setting(L"DV_WEBVIEW2_STANDIN_CLOSE_MS");
    // The host window's handle serves as the timer ID, so messageProcedure knows which window to
    // close without further state. With a value of "500" the command is posted about half a second
    // later.
    if (!closeAfter.empty())
      SetTimer(messageWindow, reinterpret_cast<UINT_PTR>(parent_), static_cast<UINT>(std::atoi(closeAfter.c_str())),
               nullptr);
    return S_OK;
  }
  NOT_USED(NavigateToString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(wv::NavigationStartingHandler* handler,
                                                   wv::EventToken* token) override {
    // Each supported event has one slot; subscribing again replaces the handler before it.
    return keep(onNavigation_, handler, token);
  }
  NOT_USED(remove_NavigationStarting, wv::EventToken)
  NO_EVENT(ContentLoading)
  NO_EVENT(SourceChanged)
  NO_EVENT(HistoryChanged)
  NO_EVENT(NavigationCompleted)
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(wv::NavigationStartingHandler*,
                                                        wv::EventToken* token) override {
    // Accepts the subscription so the host can carry on, but takes no reference to the handler and
    // never calls it.
    token->value = 0;
    return S_OK;
  }
  NOT_USED(remove_FrameNavigationStarting, wv::EventToken)
  NO_EVENT(FrameNavigationCompleted)
  NO_EVENT(ScriptDialogOpening)
  NO_EVENT(PermissionRequested)
  NO_EVENT(ProcessFailed)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script,
                                                                wv::AddScriptCompletedHandler* handler) override {
    std::string text = utf8(script);
    // Journaled when the host asks, before the outcome is known, so a registration that later
    // fails still leaves this entry.
    record({{"event", "script"}, {"text", text}});
    // As the runtime: the script is in force once its registration completes, later, on the loop.
    auto complete = [handler, text] {
      // Read when the registration completes, not when it was requested. On failure the script
      // stays out of scriptsInForce and the handler gets E_FAIL with no ID.
      bool fail = setting(L"DV_WEBVIEW2_STANDIN_FAIL") == "script";
      if (!fail) scriptsInForce.push_back(text);
      if (handler) {
        handler->Invoke(fail ? E_FAIL : S_OK, fail ? nullptr : L"1");
        handler->Release();
      }
    };
    // Taken before the work is queued: the host may release its handler as soon as this method
    // returns, and the completion would then use a dead pointer. The Release after Invoke balances
    // it.
    if (handler) handler->AddRef();
    std::string delay = setting(L"DV_WEBVIEW2_STANDIN_SCRIPT_DELAY_MS");
    if (delay.empty()) {
      postToWindowThread(complete);
    } else {
      // The extra thread only waits and posts; the completion itself still runs on the window
      // thread, the only one that may touch scriptsInForce. Being detached, it does not hold up
      // the host's call.
      std::thread([complete, ms = std::atoi(delay.c_str())] {
        Sleep(static_cast<DWORD>(ms));
        postToWindowThread(complete);
      }).detach();
    }
    return S_OK;
  }
  NOT_USED(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
  NOT_USED(ExecuteScript, LPCWSTR, void*)
  NOT_USED(CapturePreview, int32_t, void*, void*)
  NOT_USED(Reload)
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    // No page is there to receive the answer, so the journal is where a test finds it.
    record({{"event", "answer"}, {"json", utf8(json)}});
    return S_OK;
  }
  NOT_USED(PostWebMessageAsString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(wv::WebMessageReceivedHandler* handler,
                                                   wv::EventToken* token) override {
    return keep(onMessage_, handler, token);
  }
  NOT_USED(remove_WebMessageReceived, wv::EventToken)
  NOT_USED(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR, void*)
  NOT_USED(get_BrowserProcessId, UINT32*)
  NOT_USED(get_CanGoBack, BOOL*)
  NOT_USED(get_CanGoForward, BOOL*)
  NOT_USED(GoBack)
  NOT_USED(GoForward)
  NOT_USED(GetDevToolsProtocolEventReceiver, LPCWSTR, void**)
  NOT_USED(Stop)
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(wv::NewWindowRequestedHandler* handler,
                                                   wv::EventToken* token) override {
    return keep(onNewWindow_, handler, token);
  }
  NOT_USED(remove_NewWindowRequested, wv::EventToken)
  NO_EVENT(DocumentTitleChanged)
  NOT_USED(get_DocumentTitle, LPWSTR*)
  NOT_USED(AddHostObjectToScript, LPCWSTR, void*)
  NOT_USED(RemoveHostObjectFromScript, LPCWSTR)
  NOT_USED(OpenDevToolsWindow)
  NO_EVENT(ContainsFullScreenElementChanged)
  NOT_USED(get_ContainsFullScreenElement, BOOL*)
  NO_EVENT(WebResourceRequested)
  NOT_USED(AddWebResourceRequestedFilter, LPCWSTR, int32_t)
  NOT_USED(RemoveWebResourceRequestedFilter, LPCWSTR, int32_t)
  NO_EVENT(WindowCloseRequested)
  NO_EVENT(WebResourceResponseReceived)
  NOT_USED(NavigateWithWebResourceRequest, void*)
  NO_EVENT(DOMContentLoaded)
  NOT_USED(get_CookieManager, void**)
  NOT_USED(get_Environment, wv::Environment**)
  // As the runtime: it refuses while the browser is shown, and completes later, on the loop.
  HRESULT STDMETHODCALLTYPE TrySuspend(wv::TrySuspendCompletedHandler* handler) override {
    // Journaled before the check, so a refused attempt is recorded too, with whileVisible telling
    // why it was refused.
    record({{"event", "suspend"}, {"whileVisible", pageVisible}});
    if (pageVisible) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    // The handler is optional: without one the suspension is still accepted, but nothing is
    // posted.
    if (handler) {
      handler->AddRef();
      postToWindowThread([handler] {
        handler->Invoke(S_OK, TRUE);
        handler->Release();
      });
    }
    return S_OK;
  }
  NOT_USED(Resume)
  NOT_USED(get_IsSuspended, BOOL*)

 private:
  template <class Handler>
  HRESULT keep(Handler*& slot, Handler* handler, wv::EventToken* token) {
    // Checked before anything changes, so a rejected subscription leaves the present handler in
    // place.
    if (!handler || !token) return E_INVALIDARG;
    // The new reference comes before the old one is dropped: if the same handler is passed again,
    // releasing first could destroy it.
    handler->AddRef();
    if (slot) slot->Release();
    slot = handler;
    // The same token serves every event kept here, since the slots tell the events apart and
    // removal by token is not supported.
    token->value = 1;
    return S_OK;
  }
  HWND parent_;
  wv::WebMessageReceivedHandler* onMessage_ = nullptr;
  wv::NavigationStartingHandler* onNavigation_ = nullptr;
  wv::NewWindowRequestedHandler* onNewWindow_ = nullptr;
};

// Where the page would be: a child window painted in the colour the launcher asked for, with
// the address it was sent to.
constexpr wchar_t kPageClass[] = L"DVWebView2StandInPage";
std::wstring shownAddress = L"(no navigation yet)";

LRESULT CALLBACK pageProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT paint;
    HDC context = BeginPaint(window, &paint);
    RECT area;
    GetClientRect(window, &area);
    SetBkMode(context, TRANSPARENT);
    SetTextColor(context, RGB(0x6B, 0x78, 0x8C));
    std::wstring text = L"WebView2 stand-in\n" + shownAddress;
    RECT textArea = area;
    // With DT_CALCRECT this only measures, changing textArea and drawing nothing. The newline in
    // the text gives two lines or more, so the height has to be measured before centring.
    DrawTextW(context, text.c_str(), -1, &textArea, DT_CENTER | DT_CALCRECT);
    int height = textArea.bottom - textArea.top;
    // Centres the block vertically: an area 600 high and a text 40 high give a top of 280.
    // DT_CENTER on the drawing call handles the horizontal direction.
    area.top = (area.bottom - height) / 2;
    DrawTextW(context, text.c_str(), -1, &area, DT_CENTER);
    // Must match BeginPaint, which also marks the area as painted; otherwise WM_PAINT would keep
    // coming.
    EndPaint(window, &paint);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

COLORREF requestedBackground() {
  wchar_t value[16] = {};
  if (!GetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", value, 16)) return RGB(255, 255, 255);
  // Parsed as hexadecimal with alpha in the top byte, which is dropped: FF102030 gives red 0x10,
  // green 0x20 and blue 0x30. COLORREF stores its bytes in the opposite order, so the value goes
  // through RGB. An unset variable gives white.
  unsigned long argb = wcstoul(value, nullptr, 16);
  return RGB((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF);
}

class Controller final : public Object<wv::Controller, wv::IID_Controller> {
 public:
  explicit Controller(HWND parent) : parent_(parent) {
    WNDCLASSEXW pageClass{};
    pageClass.cbSize = sizeof pageClass;
    pageClass.lpfnWndProc = pageProcedure;
    pageClass.hInstance = GetModuleHandleW(nullptr);
    pageClass.hbrBackground = CreateSolidBrush(requestedBackground());
    pageClass.lpszClassName = kPageClass;
    RegisterClassExW(&pageClass);
    // Starts with no size, so nothing can be seen until the host calls put_Bounds.
    page_ = CreateWindowExW(0, kPageClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    shownPage = page_;
    // The controller owns this first reference and releases it in its destructor; a host that
    // keeps its own reference can hold the view for longer.
    webView_ = new WebView(parent);
  }
  ~Controller() override {
    if (webView_) webView_->Release();
  }

  NOT_USED(get_IsVisible, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    record({{"event", "visible"}, {"value", visible != FALSE}});
    // TrySuspend checks this flag, so a host has to hide the controller before it can suspend the
    // page.
    pageVisible = visible != FALSE;
    ShowWindow(page_, visible ? SW_SHOW : SW_HIDE);
    return S_OK;
  }
  NOT_USED(get_Bounds, RECT*)
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    // MoveWindow wants a width and height where the bounds give edges, relative to the parent's
    // client area.
    MoveWindow(page_, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, TRUE);
    return S_OK;
  }
  NOT_USED(get_ZoomFactor, double*)
  NOT_USED(put_ZoomFactor, double)
  NO_EVENT(ZoomFactorChanged)
  NOT_USED(SetBoundsAndZoomFactor, RECT, double)
  HRESULT STDMETHODCALLTYPE MoveFocus(wv::MoveFocusReason reason) override {
    record({{"event", "focus"}, {"reason", static_cast<int>(reason)}});
    SetFocus(page_);
    return S_OK;
  }
  NO_EVENT(MoveFocusRequested)
  NO_EVENT(GotFocus)
  NO_EVENT(LostFocus)
  NO_EVENT(AcceleratorKeyPressed)
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
    *parent = parent_;
    return S_OK;
  }
  NOT_USED(put_ParentWindow, HWND)
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    RECT rect{};
    GetWindowRect(parent_, &rect);
    record({{"event", "parentMoved"}, {"position", {rect.left, rect.top}}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    record({{"event", "close"}});
    // Cleared before the window is destroyed, so a later Navigate does not try to repaint it. The
    // check on the next line covers a second Close, and a parent whose destruction has already
    // taken its child window along. The view itself is released only by the destructor.
    if (shownPage == page_) shownPage = nullptr;
    if (IsWindow(page_)) DestroyWindow(page_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv::WebView** webView) override {
    // The caller receives a reference of its own, separate from the controller's.
    webView_->AddRef();
    *webView = webView_;
    return S_OK;
  }

 private:
  HWND parent_;
  HWND page_ = nullptr;
  WebView* webView_ = nullptr;
};

class Environment final : public Object<wv::Environment, wv::IID_Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent,
                                                         wv::ControllerCompletedHandler* handler) override {
    // A bad argument fails at once, without a callback; later failures reach the host through the
    // handler while this call returns S_OK.
    if (!handler || !IsWindow(parent)) return E_INVALIDARG;
    handler->AddRef();
    postToWindowThread([parent, handler] {
      if (setting(L"DV_WEBVIEW2_STANDIN_FAIL") == "controller") {
        handler->Invoke(E_FAIL, nullptr);
      } else {
        // Created inside the posted call because a window belongs to the thread that creates it,
        // and the page must be a child on the host's window thread.
        auto* controller = new Controller(parent);
        handler->Invoke(S_OK, controller);
        // Unless the host took a reference during Invoke, this destroys the controller, and its
        // view with it.
        controller->Release();
      }
      handler->Release();
    });
    return S_OK;
  }
  NOT_USED(CreateWebResourceResponse, void*, int, LPCWSTR, LPCWSTR, void**)
  NOT_USED(get_BrowserVersionString, LPWSTR*)
  NO_EVENT(NewBrowserVersionAvailable)
};

// Finds the module by the address of a function inside it; a null name would give the executable
// instead. The count is left unchanged, as an extra reference would keep the library loaded after
// the host frees it.
HMODULE thisLibrary() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&thisLibrary), &module);
  return module;
}

// Journaled with each environment, so a test can tell which of the two built libraries answered.
std::string thisLibraryPath() {
  wchar_t path[1024] = {};
  GetModuleFileNameW(thisLibrary(), path, 1024);
  return utf8(path);
}

// Declared here because the exported entry points come before the definition; both sit in the same
// unnamed namespace of this source.
HRESULT createEnvironment(const char* entry, int runtimeType, PCWSTR userDataFolder,
                          wv::EnvironmentCompletedHandler* handler);

}  // namespace

extern "C" {

// As WebView2Loader.dll.
__declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR userDataFolder, IUnknown*,
                                             wv::EnvironmentCompletedHandler* handler) {
  // This entry point has no runtime type among its parameters, so -1 marks its absence in the
  // journal.
  return createEnvironment("loader", -1, userDataFolder, handler);
}

// As the runtime's own library.
__declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(BOOL, int runtimeType, PCWSTR userDataFolder, IUnknown*,
                                                wv::EnvironmentCompletedHandler* handler) {
  return createEnvironment("runtime", runtimeType, userDataFolder, handler);
}

__declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  // Read once, so the journaled count and the returned answer cannot differ. S_FALSE tells the
  // host that objects are still alive.
  long live = liveObjects;
  record({{"event", "canUnloadNow"}, {"live", live}});
  return live == 0 ? S_OK : S_FALSE;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  // Unloaded by FreeLibrary: the message window's procedure is about to go with this library.
  if (reason == DLL_PROCESS_DETACH && !reserved && messageWindow) {
    // A window can be destroyed only by the thread that created it, so the library has to be freed
    // on the window thread. When the whole process ends, reserved is not null and this is skipped.
    DestroyWindow(messageWindow);
    messageWindow = nullptr;
    // The class was registered under the executable's module, so it is removed by hand; left
    // behind, it would point to a procedure no longer in memory. The window has to go first, as a
    // class still in use cannot be unregistered.
    UnregisterClassW(kMessageClass, GetModuleHandleW(nullptr));
  }
  return TRUE;
}

}  // extern "C"

namespace {

HRESULT createEnvironment(const char* entry, int runtimeType, PCWSTR userDataFolder,
                          wv::EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  wchar_t background[16] = {};
  GetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", background, 16);
  APTTYPE apartment{};
  APTTYPEQUALIFIER qualifier{};
  // True only if COM is already initialised on this thread as a single-threaded apartment;
  // otherwise, or if the query fails, false is journaled. The result does not stop the creation.
  bool singleThreaded = SUCCEEDED(CoGetApartmentType(&apartment, &qualifier)) &&
                        (apartment == APTTYPE_STA || apartment == APTTYPE_MAINSTA);
  record({{"event", "environment"},
          {"entry", entry},
          {"runtimeType", runtimeType},
          {"library", thisLibraryPath()},
          {"userDataFolder", utf8(userDataFolder)},
          {"background", utf8(background)},
          {"singleThreadedApartment", singleThreaded}});

  // Made once, by the first caller, whose thread then runs all posted work and must pump messages.
  // A message-only window is never shown and takes no part in broadcasts.
  if (!messageWindow) {
    WNDCLASSEXW messageClass{};
    messageClass.cbSize = sizeof messageClass;
    messageClass.lpfnWndProc = messageProcedure;
    messageClass.hInstance = GetModuleHandleW(nullptr);
    messageClass.lpszClassName = kMessageClass;
    RegisterClassExW(&messageClass);
    messageWindow = CreateWindowExW(0, kMessageClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
  }
  // Holds the handler until the posted call has finished with it, on the failing path as well as
  // the successful one.
  handler->AddRef();
  postToWindowThread([handler] {
    if (setting(L"DV_WEBVIEW2_STANDIN_FAIL") == "environment") {
      // A failed creation arrives just as a successful one does, later and through the handler, so
      // the host's asynchronous error path is the one exercised.
      handler->Invoke(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
    } else {
      auto* environment = new Environment();
      handler->Invoke(S_OK, environment);
      environment->Release();
    }
    handler->Release();
  });
  return S_OK;
}

}  // namespace

extern "C" {

// The test's hands on the page, callable from any thread: each runs on the window's thread.
__declspec(dllexport) void DvStandInPagePosts(const wchar_t* source, const wchar_t* message) {
  // Copied before queuing, because the caller's buffers may be gone by the time the window thread
  // runs the call. Neither pointer may be null.
  std::wstring from = source, text = message;
  postToWindowThread([from, text] {
    if (currentWebView) currentWebView->pagePosts(from, text);
  });
}

// Returns before the host has decided; the test finds the outcome in the journal as a
// navigationStarting entry.
__declspec(dllexport) void DvStandInPageNavigates(const wchar_t* uri) {
  std::wstring address = uri;
  postToWindowThread([address] {
    if (currentWebView) currentWebView->pageNavigates(address);
  });
}

__declspec(dllexport) void DvStandInPageOpensWindow() {
  // If no view exists when this runs, or the host never subscribed to new windows, nothing happens
  // and no entry is written.
  postToWindowThread([] {
    if (currentWebView) currentWebView->pageOpensWindow();
  });
}

}  // extern "C"
