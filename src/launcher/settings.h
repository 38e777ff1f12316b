// The persisted settings and their file "launcher.json" in the data folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace dv::launcher {

struct AuthUser {
  std::string Username;
  std::string Role;
  std::string Badge;
  std::string CreatedAt;  // omitempty

  bool operator==(const AuthUser&) const = default;
};

struct LauncherSettings {
  std::string ServerURL;  // never written to or read from the file
  std::string Channel = "release";
  std::string InstallDir;
  int64_t SpeedLimitKBps = 0;
  bool DesktopShortcut = true;
  bool StartShortcut = true;
  bool AutoCheck = true;
  bool AutoUpdateGame = true;
  std::string AuthToken;                       // kept protected at rest
  std::optional<launcher::AuthUser> AuthUser;  // omitted when none
};

Json toJson(const AuthUser& user);
Status fromJson(const Json& object, AuthUser& user);

// The settings as a JSON object; `storedToken` is what goes under "authToken" (omitted when
// empty): the protected form for the file, nothing for the page.
Json settingsToJson(const LauncherSettings& settings, std::string_view storedToken);
// Reads the file's text over `settings` (keys without regard to case; unknown keys ignored;
// never ServerURL). On a type error the other members are still taken, as the standard reader
// does. The "authToken" value is returned as stored, for the caller to unprotect.
Status decodeSettingsFile(std::string_view text, LauncherSettings& settings);

// Bytes per second for the engine: KB/s times 1024 when above 0, else 0 (no limit).
inline int64_t speedLimitBytesPerSecond(int64_t kbps) {
  if (kbps <= 0) return 0;
  return kbps > INT64_MAX / 1024 ? INT64_MAX : kbps * 1024;  // no overflow for absurd values
}

}  // namespace dv::launcher
