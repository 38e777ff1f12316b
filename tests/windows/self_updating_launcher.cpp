// Stands in for a running launcher that updates itself, in two builds (DV_TEST_BUILD).
// "--update <origin> <sha256> <size>" replaces this executable with the release at
// <origin>/DV%20Raro%20Daruri.exe and, like the launcher, lingers 250 ms before it ends;
// "--cleanup-old" removes the previous executable. Each run appends a line to "ran.txt"
// beside it: the build, the arguments, and the outcome.
#include <fstream>
#include <string>
#include <thread>

#include "platform/system.h"
#include "updater/engine.h"
#include "updater/self_update.h"

int main(int argc, char** argv) {
  using namespace dv;
  const std::string self = platform::executablePath();
  std::string line = "build " DV_TEST_BUILD;
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  int status = 0;
  if (argc == 5 && std::string(argv[1]) == "--update") {
    updater::Engine engine;
    engine.HTTPClient = std::make_shared<platform::HttpClient>();
    updater::LauncherRelease release;
    release.URL = "/DV%20Raro%20Daruri.exe";
    release.SHA256 = argv[3];
    release.Size = std::stoll(argv[4]);
    auto applied = engine.ApplySelfUpdate(Context(), argv[2], &release, "", nullptr);
    line += applied ? std::string(": ok") : ": " + applied.error().message();
    status = applied ? 0 : 1;
  } else if (argc == 2 && std::string(argv[1]) == "--cleanup-old") {
    updater::CleanupOldSelf();
    line += ": cleaned";
  }
  std::ofstream(platform::joinPath(platform::parentDir(self), "ran.txt"), std::ios::app | std::ios::binary)
      << line << "\n";
  if (status == 0 && argc == 5) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  return status;
}
