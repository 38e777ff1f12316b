// The launcher window on Windows: a borderless WebView2 window around the page, with the five
// page bindings and the start-up script. While the game runs and the window is minimised, the
// browser is closed and made again on restore or at the game's end. The window, its loop and
// the bindings run on the thread that called runLauncherWindow; minimizeLauncherWindow,
// raiseLauncherWindow, setLauncherGameRunning and closeLauncherWindow only queue work onto that
// thread.
#include <windows.h>

#include <mutex>
#include <string>
#include <string_view>

#include "core/log.h"
#include "platform/library.h"
#include "window/launcher_bindings.h"
#include "window/webview2_host.h"
#include "window/window.h"
#include "window/window_scripts.h"
#include "window/window_size.h"
#include "platform/system.h"

namespace dv::launcher {

namespace {

constexpr COLORREF kBackground = RGB(11, 15, 22);  // 0x00160F0B
constexpr const wchar_t* kBackgroundVariable = L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR";
constexpr const wchar_t* kBackgroundValue = L"FF0B0F16";
constexpr std::string_view kRuntimeMissing = "WebView2 недоступен для DV Rodu Vudivi.";

constexpr LONG_PTR kStyleRemoved = WS_CAPTION | WS_THICKFRAME;                             // 0x00C40000
constexpr LONG_PTR kStyleAdded = WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX;                   // 0x800A0000
constexpr UINT kFrameChanged = SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED;  // 0x27
constexpr DWORD kDarkModeAttribute = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE
constexpr DWORD kCornerAttribute = 33;    // DWMWA_WINDOW_CORNER_PREFERENCE
constexpr DWORD kRoundCorners = 2;        // DWMWCP_ROUND

// The window as other threads see it. A close asked for before the window exists (an early
// termination request) is kept and carried out once it does, so it is not lost.
std::mutex windowMutex;
WebView2Host* openWindow = nullptr;  // under windowMutex
bool closeWanted = false;            // under windowMutex
bool gameRunning = false;            // under windowMutex

// Looked up at run time: older systems lack them.
template <class Function>
Function systemFunction(const char* library, const char* name) {
  return platform::libraryFunction<Function>(platform::loadSystemLibrary(library), name);
}

void bindPageFunctions(WebView2Host& host) {
  HWND window = static_cast<HWND>(host.nativeWindow());
  WindowActions actions{
      // Windows moves the window with the mouse as if its caption were held, until release.
      .drag =
          [window] {
            int button = GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
            if (!(GetAsyncKeyState(button) & 0x8000)) return;
            ReleaseCapture();
            SendMessageW(window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
          },
      .minimize = [window] { ShowWindow(window, SW_MINIMIZE); },
      .close = [&host] { host.close(); },
  };
  // A refused binding is remembered by the host, and the navigation then fails.
  for (LauncherBinding& binding : launcherBindings(std::move(actions)))
    (void)host.bind(binding.name, std::move(binding.function), binding.kind);
}

}  // namespace

std::optional<int> runWindowProcessIfAsked(int, char**) { return std::nullopt; }

void enableDPIAwareness() {
  using PerMonitor = BOOL(WINAPI*)(HANDLE);
  using SystemAware = BOOL(WINAPI*)();
  if (auto setContext = systemFunction<PerMonitor>("user32.dll", "SetProcessDpiAwarenessContext")) {
    setContext(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)));  // per monitor, version 2
  } else if (auto setAware = systemFunction<SystemAware>("user32.dll", "SetProcessDPIAware")) {
    setAware();
  }
}

void styleLauncherWindow(void* nativeWindow) {
  HWND window = static_cast<HWND>(nativeWindow);
  if (!window) return;
  LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  SetWindowLongPtrW(window, GWL_STYLE, (style & ~kStyleRemoved) | kStyleAdded);
  SetWindowPos(window, nullptr, 0, 0, 0, 0, kFrameChanged);

  using SetAttribute = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  if (auto setAttribute = systemFunction<SetAttribute>("dwmapi.dll", "DwmSetWindowAttribute")) {
    DWORD dark = 1;
    setAttribute(window, kDarkModeAttribute, &dark, sizeof dark);
    DWORD corners = kRoundCorners;
    setAttribute(window, kCornerAttribute, &corners, sizeof corners);
  }

  // Lives as long as the process.
  if (HBRUSH brush = CreateSolidBrush(kBackground))
    SetClassLongPtrW(window, GCLP_HBRBACKGROUND, reinterpret_cast<LONG_PTR>(brush));

  if (HMODULE module = GetModuleHandleW(nullptr)) {
    if (HANDLE big = LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE))
      SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    if (HANDLE small = LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, 16, 16, 0))
      SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  }
}

bool runLauncherWindow(const std::string& pageAddress, const std::string& dataFolder, bool devTools) {
  SetEnvironmentVariableW(kBackgroundVariable, kBackgroundValue);
  if (!dataFolder.empty()) (void)platform::makeDirs(dataFolder);

  auto host = WebView2Host::create({.title = std::string(kWindowTitle),
                                    .width = kWindowWidth,
                                    .height = kWindowHeight,
                                    .userDataFolder = dataFolder,
                                    .devTools = devTools});
  if (!host) {
    logLine(kRuntimeMissing);
    return false;
  }
  {
    std::lock_guard lock(windowMutex);
    openWindow = host.get();
    if (closeWanted) host->dispatch([window = host.get()] { window->close(); });
    closeWanted = false;
    if (gameRunning) host->dispatch([window = host.get()] { window->setReleaseWhileMinimized(true); });
  }

  styleLauncherWindow(host->nativeWindow());
  bindPageFunctions(*host);
  (void)host->addStartupScript(std::string(kStartupScript));
  // A page without its bindings or the launcher flag is no launcher: a failed registration
  // ends the window as an unusable runtime does.
  bool shown = host->navigate(pageAddress);
  if (shown) host->run();

  {
    std::lock_guard lock(windowMutex);
    openWindow = nullptr;
  }
  // A browser that could not be made again counts as no runtime at all.
  bool lost = host->browserLost();
  host.reset();
  if (!shown || lost) logLine(kRuntimeMissing);
  return shown && !lost;
}

void minimizeLauncherWindow() {
  std::lock_guard lock(windowMutex);
  if (!openWindow) return;
  HWND window = static_cast<HWND>(openWindow->nativeWindow());
  // Through the window's thread: a direct call would wait for it while a binding blocks it.
  openWindow->dispatch([window] { ShowWindow(window, SW_MINIMIZE); });
}

void raiseLauncherWindow() {
  std::lock_guard lock(windowMutex);
  if (!openWindow) return;
  HWND window = static_cast<HWND>(openWindow->nativeWindow());
  // A restore sizes the window back, and the host makes a browser let go again on that.
  openWindow->dispatch([window] {
    ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(window);
  });
}

void setLauncherGameRunning(bool running) {
  std::lock_guard lock(windowMutex);
  gameRunning = running;
  if (openWindow) openWindow->dispatch([window = openWindow, running] { window->setReleaseWhileMinimized(running); });
}

void closeLauncherWindow() {
  std::lock_guard lock(windowMutex);
  if (openWindow)
    openWindow->dispatch([window = openWindow] { window->close(); });
  else
    closeWanted = true;
}

}  // namespace dv::launcher
