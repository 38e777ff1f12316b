// The launcher window. runLauncherWindow runs on the start-up thread and blocks while the
// window is open; minimizeLauncherWindow, raiseLauncherWindow, setLauncherGameRunning and
// closeLauncherWindow may be called from any thread.
#pragma once

#include <optional>
#include <string>

namespace dv::launcher {

// Where the window runs in a process of its own (Linux), the program is started again as that
// process: then this runs the window and gives the exit status to end with. Nullopt for every
// other start, and on systems whose window runs in the launcher's own process. First thing in
// main.
std::optional<int> runWindowProcessIfAsked(int argc, char** argv);

// Nothing to do where the platform scales windows itself.
void enableDPIAwareness();
// Opens the window on `pageAddress` with browser data in `dataFolder`. Returns false when no
// window could be created at all.
bool runLauncherWindow(const std::string& pageAddress, const std::string& dataFolder, bool devTools);
// No frame, fixed size, the page's background colour and the emblem as icon. Window thread only.
void styleLauncherWindow(void* nativeWindow);
void minimizeLauncherWindow();
// Shows the window in front, restored if it was minimised (a page let go meanwhile is built
// again, as on any restore). Nothing happens when there is no window.
void raiseLauncherWindow();
// While the game runs and the window is minimised, the window lets go of its page and browser
// engine, so the game has that memory; restored, or once the game has ended, it builds the page
// again on the same address. Nothing happens when there is no window.
void setLauncherGameRunning(bool running);
void closeLauncherWindow();

}  // namespace dv::launcher
