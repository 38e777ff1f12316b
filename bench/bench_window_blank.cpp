// The peers of the window benchmark: the launcher's own window host showing a blank page, so
// the difference from the launcher is what its page costs, or showing the benchmark's polling
// page, the floor for a page that must poll.
// Usage: bench_window_blank [browser data folder] [page address]
#include <string>

#include "window/window.h"

int main(int argc, char** argv) {
  if (auto windowStatus = dv::launcher::runWindowProcessIfAsked(argc, argv)) return *windowStatus;
  const std::string dataFolder = argc > 1 ? argv[1] : "";
  const std::string address = argc > 2 ? argv[2] : "about:blank";
  return dv::launcher::runLauncherWindow(address, dataFolder, false) ? 0 : 1;
}
