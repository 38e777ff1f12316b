// Protection of the session token at rest. Here: AES-256-GCM under a random key kept in a
// 0600 file in the data folder, apart from the settings; the Windows build uses DPAPI.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace dv::platform {

// The base64 text of the protected token. Creates the key file on first use.
Result<std::string> protectSecret(const std::string& dataDir, std::string_view plain);
// The token from its protected base64 text; fails when the text is not a protected token.
Result<std::string> unprotectSecret(const std::string& dataDir, std::string_view protectedText);

}  // namespace dv::platform
