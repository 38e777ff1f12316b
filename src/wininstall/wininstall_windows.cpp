// The desktop integration on Windows: the uninstall entry in the registry (HKEY_CURRENT_USER),
// shortcuts and the folder dialog through hidden PowerShell scripts, Explorer for folders,
// and uninstall.
#include <winsock2.h>
#include <windows.h>

#include <mutex>

#include "core/path_rules.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/wide_text.h"
#include "wininstall/game_removal.h"
#include "wininstall/hidden_run.h"
#include "wininstall/windows_texts.h"
#include "wininstall/wininstall.h"

namespace dv::wininstall {

namespace {

constexpr const wchar_t* kEntryKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\DVVarer";

// A system library function looked up on its first call, so that a missing one fails only
// the operation that needs it.
template <class Signature>
class SystemFunction {
 public:
  SystemFunction(const char* library, const char* name) : library_(library), name_(name) {}

  Result<Signature*> get() {
    std::call_once(once_, [this] {
      function_ = platform::libraryFunction<Signature*>(platform::loadSystemLibrary(library_), name_);
      if (!function_) code_ = ::GetLastError();
    });
    if (!function_) return fail(std::string(name_) + ": lookup failed code=" + std::to_string(code_));
    return function_;
  }

 private:
  const char* library_;
  const char* name_;
  std::once_flag once_;
  Signature* function_ = nullptr;
  DWORD code_ = 0;
};

SystemFunction<decltype(::RegCreateKeyExW)> regCreateKeyExW{"advapi32.dll", "RegCreateKeyExW"};
SystemFunction<decltype(::RegSetValueExW)> regSetValueExW{"advapi32.dll", "RegSetValueExW"};
SystemFunction<decltype(::RegCloseKey)> regCloseKey{"advapi32.dll", "RegCloseKey"};
SystemFunction<decltype(::RegDeleteTreeW)> regDeleteTreeW{"advapi32.dll", "RegDeleteTreeW"};

using platform::windows::toWide;

bool isFolder(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(platform::windows::widePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Registry text as UTF-16; a NUL character would cut it short, so it is refused.
Result<std::wstring> registryText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return fail("invalid argument");
  return toWide(text);
}

Status regSetValue(HKEY key, const std::string& name, DWORD type, const BYTE* data, DWORD size) {
  auto setValue = regSetValueExW.get();
  if (!setValue) return fail(setValue.error());
  auto wideName = registryText(name);
  if (!wideName) return fail(wideName.error());
  LSTATUS code = (*setValue)(key, wideName->c_str(), 0, type, data, size);
  if (code != ERROR_SUCCESS) return fail("RegSetValueExW(" + name + ") code=" + std::to_string(code));
  return {};
}

// UTF-16LE text with its terminating NUL, the count in bytes including it.
Status regSetSZ(HKEY key, const std::string& name, const std::string& text) {
  auto wide = registryText(text);
  if (!wide) return fail(wide.error());
  auto size = static_cast<DWORD>((wide->size() + 1) * sizeof(wchar_t));
  return regSetValue(key, name, REG_SZ, reinterpret_cast<const BYTE*>(wide->c_str()), size);
}

Status regSetDWORD(HKEY key, const std::string& name, uint32_t value) {
  DWORD data = value;
  return regSetValue(key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
}

}  // namespace

std::string DefaultInstallDir() {
  if (isFolder("D:\\Games")) return "D:\\Games\\DV Varer";
  std::string localAppData = platform::getEnv("LOCALAPPDATA");
  if (!localAppData.empty()) return cleanWindowsPath(localAppData + "\\Drevanta\\DV Varer");
  return "C:\\Games\\DV Varer";
}

Status CreateShortcuts(const std::string& installDir, const std::string& launcherExe, bool desktop, bool startMenu) {
  std::string script = shortcutScript(installDir, launcherExe, desktop, startMenu);
  if (script.empty()) return {};
  return runHiddenPS(script).status;
}

Status RegisterUninstaller(const std::string& installDir, const std::string& launcherExe, const std::string& version,
                           uint64_t estimatedSizeKB) {
  auto createKey = regCreateKeyExW.get();
  if (!createKey) return fail(createKey.error());
  auto closeKey = regCloseKey.get();
  if (!closeKey) return fail(closeKey.error());
  HKEY key = nullptr;
  LSTATUS code = (*createKey)(HKEY_CURRENT_USER, kEntryKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
  if (code != ERROR_SUCCESS) return fail("RegCreateKeyExW failed code=" + std::to_string(code));
  const std::string command = uninstallCommandLine(launcherExe, installDir);
  // Each write stands alone: one failing value does not keep the others out.
  (void)regSetSZ(key, "DisplayName", std::string(kDisplayName));
  (void)regSetSZ(key, "DisplayVersion", version);
  (void)regSetSZ(key, "Publisher", std::string(kPublisher));
  (void)regSetSZ(key, "DisplayIcon", launcherExe + ",0");
  (void)regSetSZ(key, "InstallLocation", installDir);
  (void)regSetSZ(key, "UninstallString", command);
  (void)regSetSZ(key, "QuietUninstallString", command + " --quiet");
  (void)regSetDWORD(key, "NoModify", 1);
  (void)regSetDWORD(key, "NoRepair", 1);
  // A 32-bit value; a size beyond it is shown as the largest one rather than wrapped.
  if (estimatedSizeKB > 0)
    (void)regSetDWORD(key, "EstimatedSize", static_cast<uint32_t>(std::min<uint64_t>(estimatedSizeKB, UINT32_MAX)));
  (*closeKey)(key);
  return {};
}

Status UnregisterUninstaller() {
  auto deleteTree = regDeleteTreeW.get();
  if (!deleteTree) return fail(deleteTree.error());
  LSTATUS code = (*deleteTree)(HKEY_CURRENT_USER, kEntryKey);
  if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND)
    return fail("RegDeleteTreeW failed code=" + std::to_string(code));
  return {};
}

std::pair<std::string, bool> PickFolderDialog(const std::string& initialFolder) {
  auto run = runHiddenPS(folderDialogScript(initialFolder));
  // The output is the chosen folder alone; anything else (a cancel, or text the error stream
  // added) chooses nothing.
  if (!run.status || !isChosenFolder(run.output)) return {"", false};
  return {run.output, true};
}

void OpenExplorerFolder(const std::string& folder) {
  (void)platform::makeDirs(folder);
  // By its full path: a search would look in the launcher's folder and the current one first.
  std::string windowsFolder = platform::getEnv("SystemRoot");
  if (windowsFolder.empty()) {
    wchar_t buffer[MAX_PATH];
    UINT length = ::GetWindowsDirectoryW(buffer, MAX_PATH);
    windowsFolder = length > 0 && length < MAX_PATH ? platform::windows::fromWide({buffer, length}) : "C:\\Windows";
  }
  (void)platform::startDetached(platform::joinPath(windowsFolder, "explorer.exe"), {folder});
}

void removeShortcuts() { (void)runHiddenPS(removeShortcutsScript()); }

}  // namespace dv::wininstall
