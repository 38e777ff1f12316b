// Finding the WebView2 runtime and starting the creation of a browser environment from it,
// with or without WebView2Loader.dll. Windows only; the window host is its one caller and runs
// it on the window's thread.
#pragma once

#include <memory>
#include <string>

#include "window/webview2_abi.h"
#include "platform/library.h"

namespace dv::launcher {

class WebView2Runtime {
 public:
  enum class Route {
    Loader,        // WebView2Loader.dll beside the program
    FixedVersion,  // the folder named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
    PerMachine,    // the installed runtime, registered for all users
    PerUser,       // the installed runtime, registered for this user
  };

  // The first usable runtime, in this order: the loader beside the program; a fixed-version
  // runtime named by the variable (then nothing else is tried, as the loader does); the
  // installed runtime per machine, then per user. A registered runtime counts only with a
  // version at least kMinimumVersion and its library in place. Null when none is usable; the
  // library is then not loaded.
  static std::unique_ptr<WebView2Runtime> find();

  Route route() const { return route_; }
  const std::string& libraryPath() const { return libraryPath_; }

  // Starts creating the environment with its data in `userDataFolder` (null: the runtime's
  // default). `handler` is called later, through this thread's message loop; a failure
  // returned here means it never will be.
  HRESULT createEnvironment(PCWSTR userDataFolder, webview2::EnvironmentCompletedHandler* handler) const;

  // After a creation that failed: the library is let go when it says none of its objects is
  // still alive. Never after a success, while the browser may still be running in it.
  void unloadAfterFailure();

  WebView2Runtime(const WebView2Runtime&) = delete;
  WebView2Runtime& operator=(const WebView2Runtime&) = delete;

 private:
  WebView2Runtime(Route route, std::string libraryPath, platform::LibraryHandle library, void* entry);
  Route route_;
  std::string libraryPath_;
  platform::LibraryHandle library_;
  void* entry_;  // the loader's or the runtime's own creation function, by route
};

// The oldest runtime that has every interface the host calls (the first generally available
// release); an older one is treated as missing.
inline constexpr const char* kMinimumRuntimeVersion = "86.0.616.0";

// Whether a registry version string names a usable runtime: four dot-separated numbers, not
// "0.0.0.0" (the installer's mark for "not installed"), and at least the minimum.
bool runtimeVersionUsable(std::string_view version);

}  // namespace dv::launcher
