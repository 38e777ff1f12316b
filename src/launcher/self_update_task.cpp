// The launcher's self-update task.
#include "launcher/app.h"

namespace dv::launcher {

Status LauncherApp::startSelfUpdate() { return fail("Самообновление пока недоступно в этой сборке"); }

}  // namespace dv::launcher
