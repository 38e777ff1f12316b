// The window interface for test builds: no window, only counters (window_probe.h).
#include "support/window_probe.h"

#include "window/window.h"

namespace dv::launcher {

std::optional<int> runWindowProcessIfAsked(int, char**) { return std::nullopt; }

void enableDPIAwareness() {}
bool runLauncherWindow(const std::string&, const std::string&, bool) { return false; }
void minimizeLauncherWindow() { ++testing::windowMinimized; }
void raiseLauncherWindow() { ++testing::windowRaised; }
void setLauncherGameRunning(bool running) { testing::windowToldGameRunning = running; }
void closeLauncherWindow() { ++testing::windowClosed; }

}  // namespace dv::launcher
