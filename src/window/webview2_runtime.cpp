#include "window/webview2_runtime.h"

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "platform/registry.h"
#include "platform/system.h"

namespace dv::launcher {

namespace {

namespace wv = dv::webview2;
using platform::RegistryRoot;
using platform::RegistryView;

// The stable channel's client ID of the installed runtime (the WebView2 distribution guide,
// "Detect if a WebView2 Runtime is already installed").
constexpr std::string_view kStableChannel = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// Where its version is registered, value "pv" (same guide): per machine in the 32-bit view of
// HKLM, per user in HKCU.
constexpr std::string_view kMachineClients = "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\";
constexpr std::string_view kUserClients = "Software\\Microsoft\\EdgeUpdate\\Clients\\";
constexpr std::string_view kVersionValue = "pv";
// Where its version folder is registered, value "EBWebView", read in the 32-bit view (not in
// the guide; what the runtime's installer writes, as permissively licensed loaders read it).
constexpr std::string_view kClientState = "Software\\Microsoft\\EdgeUpdate\\ClientState\\";
constexpr std::string_view kFolderValue = "EBWebView";
// The runtime's own library inside a version folder or a fixed-version folder (the interface
// definition's remarks on the browser-executable folder, and the distribution guide).
constexpr std::string_view kRuntimeLibrary = "EBWebView\\x64\\EmbeddedBrowserWebView.dll";
// A fixed-version runtime named for every program in the process (the interface definition,
// CreateCoreWebView2EnvironmentWithOptions).
constexpr const char* kFixedFolderVariable = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";

// The runtime library's creation function: (always TRUE, the runtime's kind, the user-data
// folder, the options or null, the completion handler). Not in the public interface definition;
// the same in the permissively licensed loaders that call it.
using CreateEnvironmentInternal = HRESULT(STDAPICALLTYPE*)(BOOL, int runtimeType, PCWSTR userDataFolder,
                                                           IUnknown* options, wv::EnvironmentCompletedHandler* handler);
constexpr const char* kRuntimeEntry = "CreateWebViewEnvironmentWithOptionsInternal";
constexpr int kInstalledRuntime = 0;
constexpr int kFixedVersionRuntime = 1;
// The COM rule by which a library says whether it may be unloaded.
using CanUnloadNow = HRESULT(STDAPICALLTYPE*)();

using Version = std::array<unsigned, 4>;

std::optional<Version> parseVersion(std::string_view text) {
  Version version{};
  for (size_t part = 0; part < version.size(); ++part) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    auto [next, error] = std::from_chars(begin, end, version[part]);
    if (error != std::errc() || next == begin) return std::nullopt;
    text.remove_prefix(static_cast<size_t>(next - begin));
    if (part + 1 < version.size()) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return version;
}

std::string withSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return folder;
}

// The library of the installed runtime registered under `root`; empty when it is not
// registered, too old, or its files are gone.
std::string installedLibrary(RegistryRoot root) {
  std::string clients = std::string(root == RegistryRoot::LocalMachine ? kMachineClients : kUserClients);
  auto version = platform::readRegistryText(root, clients + std::string(kStableChannel), kVersionValue);
  if (!version || !runtimeVersionUsable(*version)) return {};
  auto folder = platform::readRegistryText(root, std::string(kClientState) + std::string(kStableChannel), kFolderValue,
                                           RegistryView::Bits32);
  if (!folder || folder->empty()) return {};
  std::string library = withSlash(*folder) + std::string(kRuntimeLibrary);
  return platform::pathExists(library) ? library : std::string();
}

}  // namespace

bool runtimeVersionUsable(std::string_view text) {
  auto version = parseVersion(text);
  auto minimum = parseVersion(kMinimumRuntimeVersion);
  return version && *version != Version{} && *version >= *minimum;
}

WebView2Runtime::WebView2Runtime(Route route, std::string libraryPath, platform::LibraryHandle library, void* entry)
    : route_(route), libraryPath_(std::move(libraryPath)), library_(library), entry_(entry) {}

std::unique_ptr<WebView2Runtime> WebView2Runtime::find() {
  // The loader's own checks come first: it is the documented route and knows more channels.
  if (platform::LibraryHandle loader = platform::loadLibraryBesideProgram(wv::kLoaderFileName)) {
    if (void* entry = platform::libraryExport(loader, wv::kCreateEnvironmentExport))
      return std::unique_ptr<WebView2Runtime>(new WebView2Runtime(
          Route::Loader, platform::joinPath(platform::parentDir(platform::executablePath()), wv::kLoaderFileName),
          loader, entry));
    platform::freeLibrary(loader);
  }

  struct Candidate {
    Route route;
    std::string library;
  };
  std::vector<Candidate> candidates;
  std::string fixedFolder = platform::getEnv(kFixedFolderVariable);
  if (!fixedFolder.empty()) {
    candidates.push_back({Route::FixedVersion, withSlash(fixedFolder) + std::string(kRuntimeLibrary)});
  } else {
    candidates.push_back({Route::PerMachine, installedLibrary(RegistryRoot::LocalMachine)});
    candidates.push_back({Route::PerUser, installedLibrary(RegistryRoot::CurrentUser)});
  }
  for (Candidate& candidate : candidates) {
    if (candidate.library.empty()) continue;
    platform::LibraryHandle library = platform::loadLibraryAt(candidate.library);
    void* entry = platform::libraryExport(library, kRuntimeEntry);
    if (entry)
      return std::unique_ptr<WebView2Runtime>(
          new WebView2Runtime(candidate.route, std::move(candidate.library), library, entry));
    platform::freeLibrary(library);
  }
  return nullptr;
}

HRESULT WebView2Runtime::createEnvironment(PCWSTR userDataFolder, wv::EnvironmentCompletedHandler* handler) const {
  if (route_ == Route::Loader)
    return reinterpret_cast<wv::CreateEnvironmentWithOptionsFn>(entry_)(nullptr, userDataFolder, nullptr, handler);
  int runtimeType = route_ == Route::FixedVersion ? kFixedVersionRuntime : kInstalledRuntime;
  return reinterpret_cast<CreateEnvironmentInternal>(entry_)(TRUE, runtimeType, userDataFolder, nullptr, handler);
}

void WebView2Runtime::unloadAfterFailure() {
  if (!library_) return;
  auto canUnload = platform::libraryFunction<CanUnloadNow>(library_, "DllCanUnloadNow");
  // A library that cannot say is kept: freeing it under a live object would crash later.
  if (!canUnload || canUnload() != S_OK) return;
  platform::freeLibrary(library_);
  library_ = nullptr;
  entry_ = nullptr;
}

}  // namespace dv::launcher
