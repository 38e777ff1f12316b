// No window, for the tests and benchmarks that run without a display: the launcher serves its
// page and runs until the window is "closed" by closeLauncherWindow or a termination signal.
#include <condition_variable>
#include <mutex>

#include "window/window.h"

namespace dv::launcher {

namespace {
std::mutex windowMutex;
std::condition_variable windowClosed;
bool closed = false;
}  // namespace

std::optional<int> runWindowProcessIfAsked(int, char**) { return std::nullopt; }

void enableDPIAwareness() {}

bool runLauncherWindow(const std::string&, const std::string&, bool) {
  std::unique_lock lock(windowMutex);
  windowClosed.wait(lock, [] { return closed; });
  return true;
}

void styleLauncherWindow(void*) {}

void minimizeLauncherWindow() {}

void raiseLauncherWindow() {}

void setLauncherGameRunning(bool) {}

void closeLauncherWindow() {
  std::lock_guard lock(windowMutex);
  closed = true;
  windowClosed.notify_all();
}

}  // namespace dv::launcher
