// The launcher's own update: download, verify, swap the executable, restart, clean up.
// ApplySelfUpdate and DownloadAndVerifySingle are Engine methods (engine.h); this header holds
// the rest.
#pragma once

#include <string>

#include "core/error.h"

namespace dv::updater {

inline constexpr const char* kSelfUpdateNewSuffix = ".new";
inline constexpr const char* kSelfUpdateOldSuffix = ".old";

// Removes the ".old" file that a completed self-update left beside the running executable.
// The previous launcher may still be ending, so it tries up to 10 times, 150 ms apart
// (about 1.5 s at most). Never fails. Blocks the calling thread.
void CleanupOldSelf();
// The same for the executable at `executable`; returns how many deletions were tried.
int cleanupOldSelfAt(const std::string& executable);

}  // namespace dv::updater
