/*
 * Decodes the body of a settings change into optional fields, so that the caller can tell a key
 * that was given from one that was not.
 */
#include "launcher/settings_request.h"

#include "core/json.h"

namespace dv::launcher {

Result<SettingsRequest> decodeSettingsRequest(std::string_view body) {
  SettingsRequest request;
  auto status = decodeJsonDocument(body, request, "main.settingsRequest", [](const Json& object, SettingsRequest& out) {
    JsonFields fields(object, "settingsRequest");
    fields.optStr("channel", out.channel);
    fields.optStr("installDir", out.installDir);
    fields.optInteger("speedLimitKBps", out.speedLimitKBps);
    fields.optBoolean("desktopShortcut", out.desktopShortcut);
    fields.optBoolean("startShortcut", out.startShortcut);
    fields.optBoolean("autoCheck", out.autoCheck);
    fields.optBoolean("autoUpdateGame", out.autoUpdateGame);
    return fields.status();
  });
  // The partly filled request is dropped on an error, so no caller can apply half of a change.
  if (!status) return fail(status.error());
  return request;
}

}  // namespace dv::launcher
