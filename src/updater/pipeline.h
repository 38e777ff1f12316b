// The install and update pipeline: plan, download into ".dv_staging", move everything into
// place only when all files are verified, then record the installed release.
#pragma once

namespace dv::updater {

inline constexpr const char* kStagingFolder = ".dv_staging";

}  // namespace dv::updater
