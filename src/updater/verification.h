// Acceptance of signed releases: a record is used only when an Ed25519 signature made with
// the release key covers its compact text, and only the copy decoded from that text is used.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "updater/records.h"

namespace dv::updater {

// Body limits of the two signed documents; what lies beyond is not read.
inline constexpr size_t kManifestBodyLimit = 4 << 20;
inline constexpr size_t kLauncherUpdateBodyLimit = 256 << 10;

// Checks the envelope's signature over the compact text of `manifest` and decodes that text.
// Fails with the first failing step's message; never returns a partial record. Pure.
Result<ReleaseManifest> VerifySignedManifest(std::string_view body, std::string_view publicKeyB64);

// The same for the `launcher` envelope; the release must name a version, URL and digest.
Result<LauncherRelease> VerifySignedLauncherRelease(std::string_view body, std::string_view publicKeyB64);

}  // namespace dv::updater
