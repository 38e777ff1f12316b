// The part of the WebView2 runtime's COM interface that the window host uses, declared from
// the published interface definition: the vtable order and the interface IDs are the binary
// contract, so every method up to the last one called is listed, in order. Parameters of
// interfaces the host never touches are plain pointers. Windows only.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <cstdint>

namespace dv::webview2 {

// Filled in by an add_ method and passed by value to the matching remove_ method to end that
// subscription. It must stay exactly 64 bits wide, as the runtime writes the whole value through
// the pointer.
struct EventToken {
  int64_t value;
};

// Alpha comes first, so an opaque #0B0F16 is written {255, 11, 15, 22}. The order of the fields is
// part of the binary layout.
struct Color {  // COREWEBVIEW2_COLOR
  BYTE A, R, G, B;
};

// The fixed 32-bit type keeps the argument the size that the runtime expects of a COM enum.
enum MoveFocusReason : int32_t { MoveFocusProgrammatic = 0, MoveFocusNext = 1, MoveFocusPrevious = 2 };

// Interface IDs.
inline constexpr GUID IID_Environment = {0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
// An interface ID goes with one exact vtable: changing either the ID or the method order of its
// struct alone makes calls land on the wrong function.
inline constexpr GUID IID_Controller = {0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
inline constexpr GUID IID_WebView = {0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
inline constexpr GUID IID_Settings = {0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
// The IDs of handler interfaces are for the caller's own objects: their QueryInterface has to
// recognise the ID of the handler they implement, besides that of IUnknown.
inline constexpr GUID IID_EnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID IID_ControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID IID_AddScriptCompletedHandler = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
inline constexpr GUID IID_WebMessageReceivedHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID IID_WebMessageReceivedArgs = {
    0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
inline constexpr GUID IID_NavigationStartingHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr GUID IID_NavigationStartingArgs = {
    0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
inline constexpr GUID IID_NewWindowRequestedHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr GUID IID_NewWindowRequestedArgs = {
    0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
// WebView_3 derives from WebView_2, so a single query for this ID gives the methods of both, and
// WebView_2 needs no ID of its own here.
inline constexpr GUID IID_WebView_3 = {0xa0d6df20, 0x3b92, 0x416d, {0xaa, 0x0c, 0x43, 0x7a, 0x9c, 0x72, 0x78, 0x57}};
inline constexpr GUID IID_TrySuspendCompletedHandler = {
    0x00f206a7, 0x9d17, 0x4605, {0x91, 0xf6, 0x4e, 0x8e, 0x4d, 0xe1, 0x92, 0xe3}};

// Declared ahead because the handlers below take pointers to these interfaces, while the
// interfaces in turn take pointers to the handlers.
struct Environment;
struct Controller;
struct WebView;
struct Settings;
struct WebMessageReceivedArgs;
struct NavigationStartingArgs;
struct NewWindowRequestedArgs;

// The handler interfaces are implemented on the caller's side and called by the runtime. Invoke
// comes right after the three IUnknown methods, at slot 3 counted from 0, so nothing virtual may
// be declared before it, not even a destructor. The environment is usable only when errorCode is a
// success, and needs an AddRef to be kept after Invoke returns.
struct EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, Environment* environment) = 0;
};
// Second step of the start: the controller made by the environment arrives here. It is lent for
// the call, so it needs an AddRef to outlive it, and errorCode has to be checked first.
struct ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, Controller* controller) = 0;
};
// The id is what RemoveScriptToExecuteOnDocumentCreated takes. The string is lent for the call, so
// it must be copied to be used later.
struct AddScriptCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR id) = 0;
};
struct WebMessageReceivedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender, WebMessageReceivedArgs* args) = 0;
};
// Serves both add_NavigationStarting and add_FrameNavigationStarting. A navigation is refused
// through args before Invoke returns; afterwards it has gone ahead.
struct NavigationStartingHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender, NavigationStartingArgs* args) = 0;
};
// Runs when the page asks for another window, by script or by a link. The decision is written into
// args.
struct NewWindowRequestedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(WebView* sender, NewWindowRequestedArgs* args) = 0;
};
// Two results to check: errorCode tells whether the request itself worked, isSuccessful whether
// the page was really suspended.
struct TrySuspendCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, BOOL isSuccessful) = 0;
};

// The root object, from which controllers are made. Its methods start at slot 3, after those of
// IUnknown.
struct Environment : IUnknown {
  // Returns before the controller exists: a success here means only that the work has started, and
  // the outcome comes to the handler. The handler is called through the message loop of the
  // calling thread, so that thread must keep pumping messages.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parentWindow,
                                                                 ControllerCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(void* content, int statusCode, LPCWSTR reasonPhrase,
                                                              LPCWSTR headers, void** response) = 0;
  // The string is allocated for the caller, who frees it with CoTaskMemFree. The same holds for
  // the other LPWSTR* results in these interfaces.
  virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* versionInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventToken token) = 0;
};

// Ties the browser to a parent window: place, visibility, focus and lifetime. The 23 methods fill
// slots 3 to 25, so get_CoreWebView2 is found at 25 only while the 22 before it stay in place,
// called or not.
struct Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* isVisible) = 0;
  // Hiding the parent window does not change this by itself. It has to be FALSE before
  // WebView_3::TrySuspend can succeed.
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL isVisible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  // Relative to the parent's client area, and the right and bottom fields are edges, not sizes:
  // filling a 900 by 600 client area takes {0, 0, 900, 600}. The view does not follow the parent's
  // size, so this is called again after each resize.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoomFactor) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoomFactor) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoomFactor) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parentWindow) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parentWindow) = 0;
  // For when the parent window moves: the bounds stay the same then, but popups and other things
  // the browser places on the screen need the new position.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Shuts the browser view down, after which calls on its WebView fail. Releasing the pointers is
  // still up to their holder.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // The pointer comes with a reference that the caller must release.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(WebView** webView) = 0;
};

// Nine properties, each a getter followed by its setter, in slots 3 to 20. BOOL is a 32-bit
// integer, so a getter needs a BOOL variable and not a C++ bool. Changes take effect with the next
// navigation, so they belong before the first Navigate.
struct Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* value) = 0;
  // When this is off, a text that the page posts raises no WebMessageReceived, which cuts the
  // page's way to native code.
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* value) = 0;
  // Concerns only objects given through AddHostObjectToScript; web messages do not depend on it.
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL value) = 0;
};

// Content, scripts, messages and events of one view. The 58 methods fill slots 3 to 60, and all of
// them must be listed, even after the last one called, because the methods of WebView_2 continue
// at slot 61.
struct WebView : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  // Only starts the navigation. Event handlers and document scripts have to be registered before
  // it to cover the first page.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR htmlContent) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(NavigationStartingHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventToken token) = 0;
  // Reports navigations inside frames, which add_NavigationStarting does not; watching both takes
  // two registrations and two tokens.
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(NavigationStartingHandler* handler,
                                                                EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventToken token) = 0;
  // Applies to documents created after the registration is done, not to the one already shown.
  // Registration is asynchronous, so navigating before the handler has been called can leave the
  // first document without the script.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR javaScript,
                                                                        AddScriptCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
  // Runs once in the current document and is lost at the next navigation, unlike a script
  // registered for document creation.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR javaScript, void* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int32_t imageFormat, void* imageStream, void* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  // The page's listener gets a parsed value from this one and a plain string from
  // PostWebMessageAsString. The settle function in page_bindings.cpp reads answer.id, so it needs
  // the parsed object.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR webMessageAsJson) = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR webMessageAsString) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(WebMessageReceivedHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR methodName, LPCWSTR parametersAsJson,
                                                               void* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* canGoBack) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* canGoForward) = 0;
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR eventName, void** receiver) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  // Without a handler that marks the request as handled, the runtime opens a window of its own.
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(NewWindowRequestedHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR name, void* object) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventToken token) = 0;
  // WebResourceRequested is raised only for requests that match a filter added here; a handler
  // alone receives nothing.
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int32_t resourceContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri, int32_t resourceContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventToken token) = 0;
};

// ICoreWebView2_2 and ICoreWebView2_3: the host reaches them by QueryInterface for the one call
// it needs, suspending a hidden page; a runtime without them is simply not asked.
struct WebView_2 : WebView {
  // Slot 61, straight after the last method of WebView. The seven methods here reach slot 67, and
  // all are needed to put TrySuspend at 68.
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceResponseReceived(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceResponseReceived(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateWithWebResourceRequest(void* request) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_DOMContentLoaded(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_DOMContentLoaded(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CookieManager(void** cookieManager) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Environment(Environment** environment) = 0;
};

// Slots 68 to 70, at the end of the chain WebView, WebView_2, WebView_3. Inserting or dropping a
// method in either base moves these calls to the wrong function.
struct WebView_3 : WebView_2 {
  // Fails while the controller is still visible, so put_IsVisible(FALSE) comes first. The result
  // comes later, through the handler.
  virtual HRESULT STDMETHODCALLTYPE TrySuspend(TrySuspendCompletedHandler* handler) = 0;
  // Making the controller visible again also resumes the page; this is for waking it while it
  // stays hidden.
  virtual HRESULT STDMETHODCALLTYPE Resume() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsSuspended(BOOL* isSuspended) = 0;
};

// Valid for the handler's call. The texts it gives out are the caller's to free.
struct WebMessageReceivedArgs : IUnknown {
  // The address of the document that posted the message, by which a handler can tell its own page
  // from another.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* webMessageAsJson) = 0;
  // Fails when the page posted something other than a string. The script in page_bindings.cpp
  // posts the output of JSON.stringify, which is a string, so it can be read here without a second
  // layer of JSON quoting.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* webMessageAsString) = 0;
};

// The list ends at put_Cancel, slot 8; get_Uri gives the target on which the decision to cancel
// can rest.
struct NavigationStartingArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) = 0;
  // A redirect raises the event again for the same navigation with the new address, so a check
  // made in the handler sees the redirect target too.
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(void** requestHeaders) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};

struct NewWindowRequestedArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(WebView* newWindow) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(WebView** newWindow) = 0;
  // TRUE with no window set through put_NewWindow means that no window opens at all, and
  // window.open gives the page null.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
};

// The loader's export; the options may be null.
using CreateEnvironmentWithOptionsFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
                                                                IUnknown* environmentOptions,
                                                                EnvironmentCompletedHandler* handler);
// Narrow text because GetProcAddress takes names in that form only. Its result is cast to
// CreateEnvironmentWithOptionsFn, whose parameters and calling convention must match the export,
// as the compiler cannot check them.
inline constexpr const char* kCreateEnvironmentExport = "CreateCoreWebView2EnvironmentWithOptions";
// Also narrow, so it has to be widened before it is joined to a wide path or passed to
// LoadLibraryW.
inline constexpr const char* kLoaderFileName = "WebView2Loader.dll";

}  // namespace dv::webview2
