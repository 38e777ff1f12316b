// Fetching the two signed documents from the update server, each verified with the release
// key (base64) before anyone reads it.
#pragma once

#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "updater/records.h"
#include "updater/server_link.h"

namespace dv::updater {

// GET of the channel's signed manifest. Fails with ErrorCode::AuthRequired ("AUTH_REQUIRED") when
// the server demands sign-in. Blocks the calling thread.
Result<ReleaseManifest> fetchSignedManifest(const ServerLink& server, std::string_view publicKeyB64,
                                            const Context& context, std::string_view origin, std::string_view channel,
                                            std::string_view token);
// GET of the signed launcher release. Blocks.
Result<LauncherRelease> fetchSignedLauncherUpdate(const ServerLink& server, std::string_view publicKeyB64,
                                                  const Context& context, std::string_view origin);

}  // namespace dv::updater
