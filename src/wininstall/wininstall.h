// Desktop integration of the game: default folder, free space, shortcuts, the uninstall
// entry, the folder dialog, opening a folder, and uninstall. Stateless functions. The rules that
// are the same everywhere (folders.cpp, game_removal.cpp) are written once; one source per
// platform implements the rest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace dv::wininstall {

// The launcher's data folder: LOCALAPPDATA/Drevanta/DVRoduVudivi, else ~/.dvroduvudivi, else
// ./.dvroduvudivi. Nothing is created.
std::string LauncherDataDir();
// The default install folder. Nothing is created.
std::string DefaultInstallDir();
// Free bytes for the user on the volume of `folder`, walking up to the nearest existing
// ancestor; 0 and an error when nothing can be read.
Result<uint64_t> DiskFreeBytes(const std::string& folder);

// Desktop and application-menu entries pointing at the launcher; both flags off does nothing.
// An existing entry of the same name is replaced. Blocks (runs helpers).
Status CreateShortcuts(const std::string& installDir, const std::string& launcherExe, bool desktop, bool startMenu);
// The uninstall entry; values it holds that this write does not name stay. The size is in
// KiB and written only when greater than 0.
Status RegisterUninstaller(const std::string& installDir, const std::string& launcherExe, const std::string& version,
                           uint64_t estimatedSizeKB);
// Deletes the entry; a missing entry is success.
Status UnregisterUninstaller();

// The chosen folder, and whether one was chosen; blocks until the dialog closes. On Linux the
// toolkit's dialog runs on the window's thread. On Windows the dialog is a process of its own
// and any thread may wait for it: the window calls it from a thread of its own, so that the
// window keeps answering the system meanwhile.
std::pair<std::string, bool> PickFolderDialog(const std::string& initialFolder);
// Creates the folder and opens it in the file manager without waiting. Failures are ignored.
void OpenExplorerFolder(const std::string& folder);

// Stops the game, removes its files (keeping the profile on request), the shortcuts and the
// uninstall entry. Every step is tried whatever the one before did; the result fails, with a
// Russian text naming what stayed and why, when a file of the game could not be removed.
// The player's own files in the folder staying is no failure. Blocks.
Status UninstallGame(const std::string& installDir, bool keepProfile);

}  // namespace dv::wininstall
