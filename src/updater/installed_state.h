// The installed-state file ".dv_installed.json" in the install folder: which release is there.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace dv::updater {

inline constexpr const char* kInstalledStateFile = ".dv_installed.json";
// The game's executable when the installed state names none.
inline constexpr const char* kDefaultLaunchExe = "DV Varer.exe";

struct InstalledState {
  std::string Product;
  std::string Channel;
  std::string Version;  // empty: nothing installed
  int64_t Build = 0;
  std::string InstalledAt;
  std::string LaunchExe;
};

Json toJson(const InstalledState& state);

// Fails with the file system's or the reader's error when the file is missing, unreadable or
// does not decode.
Result<InstalledState> ReadInstalledState(const std::string& installDir);

// Creates the folder, writes ".tmp" and renames it over the file, so that either the previous
// or the new state is always in place.
Status WriteInstalledState(const std::string& installDir, const std::string& product, const std::string& channel,
                           const std::string& version, int64_t build, const std::string& installedAt,
                           const std::string& launchExe);

}  // namespace dv::updater
