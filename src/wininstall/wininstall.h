// Desktop integration of the game: default folder, free space, shortcuts, the uninstall
// entry, the folder dialog, opening a folder, and uninstall. Stateless functions; one source
// per platform implements them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/error.h"

namespace dv::wininstall {

// The default install folder. Nothing is created.
std::string DefaultInstallDir();
// Free bytes for the user on the volume of `folder`, walking up to the nearest existing
// ancestor; 0 and an error when nothing can be read.
Result<uint64_t> DiskFreeBytes(const std::string& folder);

// Desktop and application-menu entries pointing at the launcher. Blocks (runs helpers).
Status CreateShortcuts(const std::string& installDir, const std::string& launcherExe, bool desktop, bool startMenu);
Status RegisterUninstaller(const std::string& installDir, const std::string& launcherExe, const std::string& version,
                           uint64_t estimatedSizeKB);
Status UnregisterUninstaller();

// The chosen folder, and whether one was chosen. Runs on the window's thread.
std::pair<std::string, bool> PickFolderDialog(const std::string& initialFolder);
void OpenExplorerFolder(const std::string& folder);

// Stops the game, removes its files (keeping the profile on request), the shortcuts and the
// uninstall entry. Every step ignores its own failure. Blocks.
Status UninstallGame(const std::string& installDir, bool keepProfile);

}  // namespace dv::wininstall
