// A top-level window with the WebView2 browser filling it: page functions bound to native
// functions over web messages, scripts run at every document start, navigation, the message
// loop, and a queue of calls onto the window's thread. Windows only.
//
// Every member except dispatch() runs on the thread that called create(); that thread must run
// run(). The runtime is found as WebView2Runtime::find describes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "window/page_bindings.h"

namespace dv::launcher {

struct WindowOptions {
  std::string title;
  // The outer size at 96 DPI. The window is made as large in physical pixels as the
  // monitor's scaling asks (within the work area), and follows a move to another monitor.
  int width = 0;
  int height = 0;
  std::string userDataFolder;  // empty: the runtime's default
  bool devTools = false;       // developer tools and the browser's own context menus
};

class WebView2Host {
 public:
  // The window, shown and centred on the primary screen with the browser in it; null when no
  // usable runtime is found or the browser could not be created, in which case no window is
  // left behind (and a runtime library loaded for it is let go). Blocks (pumping messages)
  // until the browser is ready.
  static std::unique_ptr<WebView2Host> create(const WindowOptions& options);
  ~WebView2Host();
  WebView2Host(const WebView2Host&) = delete;
  WebView2Host& operator=(const WebView2Host&) = delete;

  void* nativeWindow() const;

  // A page function `name` returning a promise that `function`'s result fulfils, as
  // PageBindings runs it. A long call runs on a thread of its own, so that the window keeps
  // painting and answering the system while it blocks (a dialog of another process); the
  // window takes no input until the answer arrives. False when the name is taken or the
  // runtime refuses the script.
  bool bind(const std::string& name, PageBindings::Function function,
            PageBindings::CallKind kind = PageBindings::CallKind::Quick);
  // Hands a script to the runtime, to run at the start of every document. Its registration
  // completes later, on the window's thread; false when the runtime refuses it at once.
  bool addStartupScript(const std::string& script);
  // Loads the address once every script and binding registration has completed, pumping
  // messages meanwhile, so the first document already has them. False when a registration
  // failed or the runtime refused the navigation: the page would run without its bindings.
  // A window closed while waiting is not a failure: nothing is loaded and run() returns at once.
  // Only this origin may run in the window: other navigations and new windows are refused,
  // and messages from elsewhere are ignored.
  bool navigate(const std::string& address);
  // Runs the message loop until the window is destroyed.
  void run();
  // Posts WM_CLOSE to the window.
  void close();
  // While set, a minimised window closes its browser (the controller, and with it the runtime's
  // processes) and keeps only itself; restored, or once this is cleared, it makes a new browser
  // with the same scripts and bindings on the page's last address. A folder dialog still open
  // keeps its browser until it has answered.
  void setReleaseWhileMinimized(bool release);
  // True when the window holds a browser.
  bool hasBrowser() const;
  // True when run() ended because a new browser could not be made: the window is gone then.
  bool browserLost() const;

  // Runs `call` on the window's thread from any thread; false when the window is gone.
  // Safe to call while run() is running; the call is dropped if the window closes first.
  bool dispatch(std::function<void()> call);

  struct State;

 private:
  explicit WebView2Host(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace dv::launcher
