#include "launcher/app.h"

namespace dv::launcher {

// The check against the update server is wired here; until the cycle is built the launcher
// keeps the state derived from the install folder.
void LauncherApp::checkAll() {}

}  // namespace dv::launcher
