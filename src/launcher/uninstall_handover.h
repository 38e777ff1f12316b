// The uninstall entry's quiet uninstall. A launcher that runs for this player reads and writes the
// install folder on its own tasks (checks, the background verification, the game's end); a
// removal by another process beside it can meet a file it holds open, which Windows then keeps
// (and the folder with it) until the launcher lets go. So a running launcher does the whole
// removal itself: the quiet process hands it over and waits for the outcome. Without a running
// launcher the quiet process removes the game itself.
#pragma once

#include <httplib.h>

#include <string>

namespace dv::launcher {

class LauncherApp;

// The quiet uninstall of `installDir` (empty: the default folder), from start-up, with the
// player's profile kept. Returns the process's exit status: 0 only once the game is gone;
// otherwise 1, with the Russian reason on stderr. Blocks, bounded in time.
int runQuietUninstall(const std::string& dataDir, const std::string& installDir);

// The route a quiet uninstall hands over to: {"installDir": "<full path>"}. Answers as the page's
// uninstall does: 200 once removed, 400 when refused, 500 with what stayed.
void quietUninstallRoute(LauncherApp& app, const httplib::Request& request, httplib::Response& response);

// Removes the game from `installDir` (empty: the chosen folder), then starts a check so that the
// page learns what the folder holds, and answers with the outcome.
void uninstallAndAnswer(LauncherApp& app, bool keepProfile, const std::string& installDir, httplib::Response& response);

}  // namespace dv::launcher
