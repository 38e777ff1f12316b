// Confinement of manifest paths to the install folder: a signed but careless or hostile
// manifest must not make the launcher read or write anywhere else.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace dv::updater {

// The local path of a manifest path below `installDir`, or a refusal. Manifest paths follow
// Windows rules on every platform ("/" and "\" separate; drive letters and shares are
// absolute), so a manifest is accepted or refused alike everywhere. Pure apart from reading
// the working directory when `installDir` is relative.
Result<std::string> safeInstallJoin(std::string_view installDir, std::string_view relPath);

}  // namespace dv::updater
