// The list ".dv_files.json" in the install folder: every path that a release installed into
// this folder named. Uninstall removes these besides its fixed names, and nothing it does not
// know: the player's own files in the folder stay.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "updater/records.h"

namespace dv::updater {

inline constexpr const char* kOwnedFilesList = ".dv_files.json";

// Adds the manifest's paths to the folder's list. Called before any file of the release is
// moved into place, so that after an interrupted run the list still covers every file that
// is there; earlier releases' paths stay listed, since an update leaves the files it no longer
// names. Writes only when the list grows.
Status recordOwnedFiles(const std::string& installDir, const ReleaseManifest& manifest);

// The listed manifest paths, in order; empty when there is no readable list.
std::vector<std::string> readOwnedFiles(const std::string& installDir);

}  // namespace dv::updater
