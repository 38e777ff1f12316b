// Uninstall in the same order on every system, over the platform seam: ending the running
// game, removing its files, then the shortcuts and the uninstall entry. Only the removal of the
// shortcuts is each system's own.
#pragma once

#include <string>
#include <vector>

#include "wininstall/windows_texts.h"

namespace dv::wininstall {

// Ends every process whose executable is this install's game (the launch executable that the
// installed state names, or the default name, inside `installDir`) and waits, at most a few
// seconds, until each is gone. A copy of the game running from another folder lives on, and
// the launcher itself is never ended, however broad the folder. Blocks.
void stopGame(const std::string& installDir);

// Removes the fixed names from the install folder (the profile's only when it is not kept),
// links as links, and every file that a release installed there named, with the folders that
// held them once they are empty; then the folder itself if nothing is left in it. Each failure
// is told in the result, and the next name is tried.
std::vector<KeptFile> removeGameFiles(const std::string& installDir, bool keepProfile);

// Removes the desktop and menu entries that CreateShortcuts makes. Failures are ignored.
// Implemented by each system's desktop-integration source. Blocks (may run a helper).
void removeShortcuts();

}  // namespace dv::wininstall
