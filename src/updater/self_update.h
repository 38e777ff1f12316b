// The launcher's own update: download, verify, swap the executable, restart, clean up.
#pragma once

#include "core/error.h"

namespace dv::updater {

// Removes the ".old" file that a completed self-update left beside the executable.
Status CleanupOldSelf();

}  // namespace dv::updater
