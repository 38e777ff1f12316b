#include "wininstall/game_removal.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "core/text.h"
#include "platform/process.h"
#include "platform/system.h"
#include "updater/install_paths.h"
#include "updater/installed_state.h"
#include "updater/owned_files.h"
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

namespace {

KeptFile keptFile(std::string name, const std::string& path, const platform::RemoveRefused& refused) {
  // The reason alone: the name says which file.
  std::string reason = refused.error.message();
  if (const std::string prefix = "remove " + path + ": "; reason.starts_with(prefix)) reason.erase(0, prefix.size());
  return {std::move(name), refused.why, std::move(reason)};
}

// Whether a manifest path is one of the fixed names or lies below one: those follow their own
// rule (the profile's stay when it is kept), letter case aside as Windows sees names.
bool underFixedName(std::string_view path) {
  std::string_view top = path.substr(0, path.find_first_of("/\\"));
  return std::ranges::any_of(kRemovedNames,
                             [&](const RemovedName& removed) { return asciiEqualFold(removed.name, top); });
}

// Removes the folders that held the listed file at `path`, nearest first, while each is empty,
// up to but not including the install folder. The walk stops at the install folder however
// either is spelt, and never climbs more levels than the listed name has.
void removeEmptyParents(const std::string& installDir, std::string_view name, std::string path) {
  size_t levels = static_cast<size_t>(std::ranges::count_if(name, [](char c) { return c == '/' || c == '\\'; }));
  for (std::string folder = platform::parentDir(path); levels > 0 && folder != path;
       folder = platform::parentDir(path)) {
    if (platform::sameFile(folder, installDir) || !platform::removeEmptyFolder(folder)) return;
    path = folder;
    --levels;
  }
}

// A program that has just ended (the game stopped above, a launcher's read of a file) lets go of
// its files a moment later on Windows: a file in use is asked again until a short deadline that
// the whole removal shares, so one file held for good costs that wait once.
constexpr auto kReleaseWait = std::chrono::seconds(3);
constexpr auto kReleasePoll = std::chrono::milliseconds(100);

class Remover {
 public:
  std::expected<void, platform::RemoveRefused> operator()(const std::string& path, bool withContent) const {
    while (true) {
      auto gone = platform::removeSayingWhy(path, withContent);
      if (gone || gone.error().why != platform::Refusal::InUse || std::chrono::steady_clock::now() >= deadline_)
        return gone;
      std::this_thread::sleep_for(kReleasePoll);
    }
  }

 private:
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + kReleaseWait;
};

}  // namespace

std::vector<KeptFile> removeGameFiles(const std::string& installDir, bool keepProfile) {
  // Read before anything goes: the list names what the releases installed here.
  const std::vector<std::string> owned = updater::readOwnedFiles(installDir);
  const Remover remove;
  std::vector<KeptFile> kept;
  for (const auto& removed : kRemovedNames) {
    if (removed.profile && keepProfile) continue;
    const std::string path = platform::joinPath(installDir, removed.name);
    // A refusal of a path where nothing stands (the folder is a file, say) keeps nothing.
    if (auto gone = remove(path, true); !gone && platform::pathExists(path))
      kept.push_back(keptFile(std::string(removed.name), path, gone.error()));
  }
  bool ownedStayed = false;
  for (const auto& name : owned) {
    if (underFixedName(name)) continue;
    auto path = updater::safeInstallJoin(installDir, name);
    // A folder now stands where the release put a file: what it holds is not the game's.
    if (!path || platform::fileInfo(*path).type == platform::FileType::Folder) continue;
    if (auto gone = remove(*path, false); !gone && platform::pathExists(*path)) {
      kept.push_back(keptFile(name, *path, gone.error()));
      ownedStayed = true;
      continue;
    }
    removeEmptyParents(installDir, name, *path);
  }
  // Kept while a listed file stays, so that a second uninstall, once the file is free, finds it.
  if (!ownedStayed) (void)platform::removePath(platform::joinPath(installDir, updater::kOwnedFilesList));
  // Only while it is empty, so nothing that appeared meanwhile is lost; a file or a link given
  // as the folder stays.
  (void)platform::removeEmptyFolder(installDir);
  return kept;
}

Status UninstallGame(const std::string& installDir, bool keepProfile) {
  std::vector<KeptFile> kept;
  if (!installDir.empty()) {
    stopGame(installDir);
    kept = removeGameFiles(installDir, keepProfile);
  }
  removeShortcuts();
  (void)UnregisterUninstaller();
  if (!kept.empty()) return fail(keptFilesReport(kept));
  return {};
}

}  // namespace dv::wininstall
