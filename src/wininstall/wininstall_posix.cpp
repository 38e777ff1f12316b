#include <filesystem>

#include "core/path_rules.h"
#include "platform/system.h"
#include "wininstall/wininstall.h"

namespace dv::wininstall {

std::string DefaultInstallDir() {
  auto home = platform::homeDir().value_or(".");
  std::error_code error;
  if (std::filesystem::is_directory(platform::joinPath(home, "Games"), error))
    return platform::joinPath(platform::joinPath(home, "Games"), "DV Varer");
  std::string localAppData = platform::getEnv("LOCALAPPDATA");
  if (!localAppData.empty()) return platform::joinPath(platform::joinPath(localAppData, "Drevanta"), "DV Varer");
  std::string dataHome = platform::getEnv("XDG_DATA_HOME");
  if (dataHome.empty()) dataHome = platform::joinPath(home, ".local/share");
  return platform::joinPath(platform::joinPath(dataHome, "Drevanta"), "DV Varer");
}

Result<uint64_t> DiskFreeBytes(const std::string& folder) {
  if (folder.find('\0') != std::string::npos) return fail("invalid argument");
  std::string path = cleanLocalPath(folder);
  while (!platform::pathExists(path)) {
    std::string parent = platform::parentDir(path);
    if (parent == path) break;
    path = parent;
  }
  return platform::freeBytesAt(path);
}

// The rest of the desktop integration arrives with the shortcuts and uninstall work; until
// then these say so instead of pretending to succeed.
Status CreateShortcuts(const std::string&, const std::string&, bool, bool) { return fail("ярлыки пока не поддерживаются"); }
Status RegisterUninstaller(const std::string&, const std::string&, const std::string&, uint64_t) {
  return fail("регистрация удаления пока не поддерживается");
}
Status UnregisterUninstaller() { return {}; }
std::pair<std::string, bool> PickFolderDialog(const std::string&) { return {"", false}; }
void OpenExplorerFolder(const std::string&) {}
Status UninstallGame(const std::string&, bool) { return fail("удаление пока не поддерживается"); }

}  // namespace dv::wininstall
