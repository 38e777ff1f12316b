// PLACEHOLDER, to be replaced by the Windows desktop integration (registry entry, shortcuts,
// folder dialog, Explorer, uninstall). Until then every action fails plainly, and the default
// folder follows its last rule only.
#include "platform/system.h"
#include "wininstall/windows_texts.h"
#include "wininstall/wininstall.h"

namespace dv::wininstall {

namespace {
Status notYet() { return fail("desktop integration is not built for Windows yet"); }
}  // namespace

std::string DefaultInstallDir() {
  std::string localAppData = platform::getEnv("LOCALAPPDATA");
  if (!localAppData.empty()) return platform::joinPath(platform::joinPath(localAppData, "Drevanta"), "DV Varer");
  return "C:\\Games\\DV Varer";
}

Status CreateShortcuts(const std::string&, const std::string&, bool desktop, bool startMenu) {
  if (!desktop && !startMenu) return {};
  return notYet();
}

Status RegisterUninstaller(const std::string&, const std::string&, const std::string&, uint64_t) { return notYet(); }

Status UnregisterUninstaller() { return notYet(); }

std::string_view LauncherEmblemSvg() { return {}; }

std::pair<std::string, bool> PickFolderDialog(const std::string&) { return {"", false}; }

void OpenExplorerFolder(const std::string&) {}

Status UninstallGame(const std::string&, bool) { return notYet(); }

}  // namespace dv::wininstall
