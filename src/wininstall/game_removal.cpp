#include "wininstall/game_removal.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"
#include "updater/install_paths.h"
#include "updater/installed_state.h"
#include "wininstall/windows_texts.h"
#include "wininstall/wininstall.h"

namespace dv::wininstall {

namespace {
constexpr auto kGameStopWait = std::chrono::seconds(3);
}  // namespace

void stopGame(const std::string& installDir) {
  std::vector<std::string> executables{updater::kDefaultLaunchExe};
  if (auto state = updater::ReadInstalledState(installDir); state && !state->LaunchExe.empty())
    executables.push_back(state->LaunchExe);
  std::vector<std::string> paths;
  for (const auto& name : executables)
    if (auto joined = updater::safeInstallJoin(installDir, name)) paths.push_back(*joined);
  const std::string launcher = platform::executablePath();
  std::vector<int64_t> stopped;
  for (const auto& process : platform::listProcesses()) {
    if (process.executable.empty() || platform::sameFile(process.executable, launcher)) continue;
    bool ours = std::ranges::any_of(
        paths, [&](const std::string& path) { return platform::sameFile(process.executable, path); });
    if (ours && platform::killProcess(process.id)) stopped.push_back(process.id);
  }
  for (int64_t id : stopped) (void)platform::waitProcessGone(id, kGameStopWait);
}

void removeGameFiles(const std::string& installDir, bool keepProfile) {
  for (const auto& removed : kRemovedNames) {
    if (removed.profile && keepProfile) continue;
    (void)platform::removeTree(platform::joinPath(installDir, removed.name));
  }
  // Only while it is empty, so nothing that appeared meanwhile is lost; a file or a link given
  // as the folder stays.
  (void)platform::removeEmptyFolder(installDir);
}

Status UninstallGame(const std::string& installDir, bool keepProfile) {
  if (!installDir.empty()) {
    stopGame(installDir);
    removeGameFiles(installDir, keepProfile);
  }
  removeShortcuts();
  (void)UnregisterUninstaller();
  return {};
}

}  // namespace dv::wininstall
