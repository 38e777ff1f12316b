// The Linux window runs in a process of its own, in three parts that the launcher's program
// carries:
//  - the program itself, started again as the window's process (window_process_posix.cpp): it
//    links no toolkit, so the launcher's own process never maps one;
//  - the toolkit part (window_gtk.cpp), a library loaded from the program's bytes: the window,
//    its look, its minimised state, the launcher's orders;
//  - the page part (page_webkit.cpp), another such library, loaded only when a page is shown:
//    the web engine, the page and its bindings.
// While the game runs behind the minimised window, the window's process starts itself again
// with the toolkit part alone, so the web engine's libraries, their memory and its processes are
// gone; restored, or at the game's end, it loads the page part and shows the page again.
//
// These are the declarations the three share. Toolkit objects travel as void*, so that the
// program's own side needs no toolkit headers.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "window/launcher_bindings.h"

namespace dv::launcher {

// The window process's exit statuses, beside 0 for a window closed.
inline constexpr int kNoWindowStatus = 3;  // no window could be made: no display, a part would not load
inline constexpr int kPageLostStatus = 4;  // a page built again could not be shown

inline constexpr std::string_view kRuntimeMissing = "WebView2 недоступен для DV Rodu Vudivi.";

// One page in the window, with its web engine; destroying it lets go of both.
class WebPage {
 public:
  virtual ~WebPage() = default;
  // The page's last address on the launcher's own origin, where a page built again opens.
  virtual std::string ownAddress() const = 0;
  // A folder dialog of the page's has not answered yet: the page must stay until it has.
  virtual bool awaitingLongCall() const = 0;
  virtual void focus() = 0;
};

struct PageOptions {
  void* window = nullptr;  // the GtkWindow the page fills
  std::string address;     // where the page opens
  std::string origin;      // the only origin the page may show
  std::string dataFolder;  // the browser's data; empty for none kept
  bool devTools = false;
  // The page is the window's first: a web process lost on it is no failed rebuild.
  bool first = true;
  WindowActions actions;
  // A page built again lost its web process before it had loaded: the engine cannot show it.
  std::function<void()> lost;
  // A long call has answered: the page may now be let go if it is no longer wanted.
  std::function<void()> longCallEnded;
};

using MakeWebPage = WebPage* (*)(const PageOptions& options);
inline constexpr const char* kMakeWebPageName = "dvMakeWebPage";

struct WindowProcessSetup {
  int channel = -1;  // the launcher's orders, one per message; closed when the launcher ends
  std::string address;
  std::string dataFolder;
  bool devTools = false;
  bool gameRunning = false;
  // Started again to let go of the page: the window opens minimised, with no page until it is
  // restored or the game ends.
  bool iconic = false;
  std::span<const unsigned char> emblemIcon;  // an icon file holding the emblem at several sizes
  // Loads the page part; null when it cannot be loaded (the reason is logged).
  std::function<MakeWebPage()> loadPage;
  // Starts the window's process again, minimised and without its page, on `address`: returns
  // only when that failed.
  std::function<void(const std::string& address, bool gameRunning)> restartIconic;
};

using RunWindow = int (*)(const WindowProcessSetup& setup);
inline constexpr const char* kRunWindowName = "dvRunWindow";

// The launcher's orders to the window, each one message.
inline constexpr std::string_view kOrderMinimize = "minimize";
inline constexpr std::string_view kOrderRaise = "raise";
inline constexpr std::string_view kOrderGameRunning = "game 1";
inline constexpr std::string_view kOrderGameEnded = "game 0";
inline constexpr std::string_view kOrderClose = "close";

}  // namespace dv::launcher
