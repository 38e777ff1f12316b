// The launcher's own update: download, verify, swap the executable, restart, clean up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "updater/records.h"
#include "updater/download.h"
#include "updater/server_link.h"

namespace dv::updater {

inline constexpr const char* kSelfUpdateNewSuffix = ".new";
inline constexpr const char* kSelfUpdateOldSuffix = ".old";

// Receives the bytes received so far and the release's size.
using SelfUpdateProgress = std::function<void(int64_t received, int64_t total)>;

// One plain GET into `destPath` (created or truncated) with the digest computed on the way;
// a wrong digest or a failed write deletes the file. A body longer than `size` (above 0) is
// cut there and so fails the digest, and one that stalls (`stall`) fails. No resume, retry or
// speed limit. Blocks.
Status downloadAndVerifySingle(platform::HttpClient& http, const Context& context, const std::string& url,
                               const std::string& destPath, int64_t size, const SelfUpdateProgress& onBytes,
                               const std::string& sha256, std::string_view token, const StallLimit& stall = {});

// Downloads `release` beside `executable` as ".new", checks its SHA-256, swaps it in (the
// current file becomes ".old") and starts it with "--cleanup-old" and then `restartArgs`.
// Success: the new launcher runs and the caller must end this process. Any failure leaves a
// usable launcher under the executable's name. `release` may be null (no data). Blocks.
Status applySelfUpdateAt(const ServerLink& server, const std::string& executable, const Context& context,
                         std::string_view origin, const LauncherRelease* release, std::string_view token,
                         const SelfUpdateProgress& onBytes, const std::vector<std::string>& restartArgs = {},
                         const StallLimit& stall = {});
// The same for the running executable, its links resolved.
Status applySelfUpdate(const ServerLink& server, const Context& context, std::string_view origin,
                       const LauncherRelease* release, std::string_view token, const SelfUpdateProgress& onBytes,
                       const std::vector<std::string>& restartArgs = {}, const StallLimit& stall = {});

// Removes the ".old" file that a completed self-update left beside the running executable.
// The previous launcher may still be ending, so it tries up to 10 times, 150 ms apart
// (about 1.5 s at most). Never fails. Blocks the calling thread.
void CleanupOldSelf();
// The same for the executable at `executable`; returns how many deletions were tried.
int cleanupOldSelfAt(const std::string& executable);

}  // namespace dv::updater
