// The install folder as a player chooses it: what the settings accept, and the check an install
// job makes before it downloads anything. Every refusal is a Russian sentence naming the folder,
// with the system's own words after a colon.
#pragma once

#include <string>

#include "core/error.h"

namespace dv::updater {

// Refuses a folder that is not a full path (it would name another place for every working
// folder, and the uninstall entry would record it so) and a path that exists and is not a
// folder. Looks at the disk once; creates nothing.
Status CheckInstallFolderChoice(const std::string& installDir);

// What CheckInstallFolderChoice refuses, then makes the folder with its parents and checks that
// something can be created in it. Blocks on the disk; run it without the application's lock.
Status PrepareInstallFolder(const std::string& installDir);

}  // namespace dv::updater
