// The body of the settings route: every key optional; absent or null leaves the setting
// unchanged. Kept apart from the routes so it can be read and tested on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dv::launcher {

struct SettingsRequest {
  std::optional<std::string> channel, installDir;
  std::optional<int64_t> speedLimitKBps;
  std::optional<bool> desktopShortcut, startShortcut, autoCheck, autoUpdateGame;
};

// Reads the whole body; a wrong type anywhere fails the whole request. Pure.
Result<SettingsRequest> decodeSettingsRequest(std::string_view body);

}  // namespace dv::launcher
