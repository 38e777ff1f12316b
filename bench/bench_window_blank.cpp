// The peer of the window benchmark: the launcher's own window host showing a blank page, so
// the difference from the launcher is what its page costs.
// Usage: bench_window_blank [browser data folder]
#include <string>

#include "window/window.h"

int main(int argc, char** argv) {
  const std::string dataFolder = argc > 1 ? argv[1] : "";
  return dv::launcher::runLauncherWindow("about:blank", dataFolder, false) ? 0 : 1;
}
