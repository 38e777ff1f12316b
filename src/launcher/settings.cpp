/*
 * Converts the launcher settings and the signed-in user to and from JSON, with the same keys in
 * both directions. The token takes a path of its own: the writer gets its stored form as a
 * separate argument, and the reader leaves that stored form in AuthToken.
 */
#include "launcher/settings.h"

namespace dv::launcher {

Json toJson(const AuthUser& user) {
  Json out = Json::object();
  out["username"] = user.Username;
  out["role"] = user.Role;
  out["badge"] = user.Badge;
  if (!user.CreatedAt.empty()) out["createdAt"] = user.CreatedAt;
  return out;
}

Status fromJson(const Json& object, AuthUser& user) {
  JsonFields fields(object, "AuthUser");
  fields.str("username", user.Username);
  fields.str("role", user.Role);
  fields.str("badge", user.Badge);
  fields.str("createdAt", user.CreatedAt);
  return fields.status();
}

// Does not read settings.AuthToken, so a caller that passes an empty storedToken gets an object
// without any token.
Json settingsToJson(const LauncherSettings& settings, std::string_view storedToken) {
  Json out = Json::object();
  out["channel"] = settings.Channel;
  out["installDir"] = settings.InstallDir;
  out["speedLimitKBps"] = settings.SpeedLimitKBps;
  out["desktopShortcut"] = settings.DesktopShortcut;
  out["startShortcut"] = settings.StartShortcut;
  out["autoCheck"] = settings.AutoCheck;
  out["autoUpdateGame"] = settings.AutoUpdateGame;
  if (!storedToken.empty()) out["authToken"] = std::string(storedToken);
  if (settings.AuthUser) out["authUser"] = toJson(*settings.AuthUser);
  return out;
}

Status decodeSettingsFile(std::string_view text, LauncherSettings& settings) {
  return decodeJsonDocument(text, settings, "main.LauncherSettings", [](const Json& object, LauncherSettings& out) {
    JsonFields fields(object, "LauncherSettings");
    fields.str("channel", out.Channel);
    fields.str("installDir", out.InstallDir);
    fields.integer("speedLimitKBps", out.SpeedLimitKBps);
    fields.boolean("desktopShortcut", out.DesktopShortcut);
    fields.boolean("startShortcut", out.StartShortcut);
    fields.boolean("autoCheck", out.AutoCheck);
    fields.boolean("autoUpdateGame", out.AutoUpdateGame);
    fields.str("authToken", out.AuthToken);
    fields.record("authUser", out.AuthUser,
                  [](const Json& value, launcher::AuthUser& user) { return fromJson(value, user); });
    // No single field's result is checked on the way; the status is asked for once, after the last
    // field, so an early bad value does not stop the later reads.
    return fields.status();
  });
}

}  // namespace dv::launcher
