// PLACEHOLDER, to be replaced by the WebView2 window host. Until then no window opens, and
// start-up ends with its error for a missing window.
#include "launcher/window.h"

namespace dv::launcher {

void enableDPIAwareness() {}

bool runLauncherWindow(const std::string&, const std::string&, bool) { return false; }

void styleLauncherWindow(void*) {}

void minimizeLauncherWindow() {}

void closeLauncherWindow() {}

}  // namespace dv::launcher
