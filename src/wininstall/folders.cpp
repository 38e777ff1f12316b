// The launcher's data folder and the free-space query: the same rules on every system, over
// the platform seam.
#include "core/path_rules.h"
#include "platform/system.h"
#include "wininstall/wininstall.h"

namespace dv::wininstall {

std::string LauncherDataDir() {
  std::string localAppData = platform::getEnv("LOCALAPPDATA");
  if (!localAppData.empty()) return platform::joinPath(platform::joinPath(localAppData, "Drevanta"), "DVRoduVudivi");
  if (auto home = platform::homeDir()) return platform::joinPath(*home, ".dvroduvudivi");
  return ".dvroduvudivi";
}

Result<uint64_t> DiskFreeBytes(const std::string& folder) {
  if (folder.find('\0') != std::string::npos) return fail("invalid argument");
  std::string path = cleanLocalPath(folder);
  while (!platform::pathExists(path)) {
    std::string parent = platform::parentDir(path);
    if (parent == path) break;
    path = parent;
  }
  return platform::freeBytesAt(path);
}

}  // namespace dv::wininstall
