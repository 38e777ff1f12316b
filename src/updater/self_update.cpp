#include "updater/self_update.h"

namespace dv::updater {

// The swap and its clean-up arrive with the self-update work; nothing is left behind yet.
Status CleanupOldSelf() { return {}; }

}  // namespace dv::updater
