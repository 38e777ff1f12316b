// The update engine's handle, shared by every task. It owns no application state: callers
// pass copies of what an operation needs. The two atomics are read without any lock.
// A thin facade: each operation is one call into the part that does it (release_fetch,
// delta_plan, download, pipeline, self_update), with the client and settings held here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>
#include <string_view>

#include "core/context.h"
#include "platform/http_client.h"
#include "updater/delta_plan.h"
#include "updater/download.h"
#include "updater/records.h"
#include "updater/self_update.h"
#include "updater/server_link.h"

namespace dv::updater {

class Engine {
 public:
  std::shared_ptr<platform::HttpClient> HTTPClient;  // never changes after construction
  std::string PublicKeyB64;                          // never changes after construction
  std::atomic<int64_t> SpeedLimitBps{0};             // bytes per second; 0 or less: none
  std::atomic<bool> UsePHPQuery{false};              // routes in the "/api.php?r=" form

  // The request URL of a route on the update server at `origin`, in the current form.
  std::string RouteURL(std::string_view origin, std::string_view route) const;

  // GET of the channel's signed manifest, verified with PublicKeyB64. Fails with
  // ErrorCode::AuthRequired ("AUTH_REQUIRED") when the server demands sign-in. Blocks the calling thread.
  Result<ReleaseManifest> FetchSignedManifest(const Context& context, std::string_view origin, std::string_view channel,
                                              std::string_view token) const;
  // GET of the signed launcher release, verified with PublicKeyB64. Blocks.
  Result<LauncherRelease> FetchSignedLauncherUpdate(const Context& context, std::string_view origin) const;

  // Compares the manifest with the install folder, reading every present file of the right
  // size, and a file of another size only when one of its entry's patches was made from a file
  // of that size; chooses the patch for a file that is exactly a patch's old file. The context
  // is checked between entries only. Changes nothing but the options' cache.
  Result<DeltaPlan> PlanDelta(const Context& context, const std::string& installDir, const ReleaseManifest& manifest,
                              const PlanFileCallback& onFile = nullptr, const PlanOptions& options = {}) const;
  // KB/s above 0 becomes the live limit in bytes per second; 0 or less lifts it.
  void SetSpeedLimitKBps(int64_t kbps);
  // The request URL of a file entry's `url`: absolute URLs as they are, else a route.
  std::string resolveDownloadURL(std::string_view origin, std::string_view fileURL) const;
  // Up to six attempts with waits of attempt x retryDelayUnit; cancellation and
  // ErrorCode::AuthRequired end at once. Blocks the calling thread.
  Status downloadFileWithRetries(const Context& context, const std::string& url, const std::string& partPath,
                                 int64_t size, const ByteCallback& onBytes, const std::string& sha256,
                                 const std::string& token) const;

  // Brings the install folder to the manifest's release. Reports through `onProgress` on the
  // calling thread. Cancellation only through the context, which is no longer consulted once
  // files are being moved into place. A file with a chosen patch is rebuilt from the installed
  // file and the patch; any failure of that but a cancel falls back to the whole file. The folder's
  // verified-hash cache is read as `hashing` says and keeps every file hashed or written. Blocks.

  std::pair<std::optional<DeltaPlan>, Status> InstallOrUpdate(const Context& context, const std::string& origin,
                                                              const std::string& installDir, const std::string& token,
                                                              const ReleaseManifest& manifest,
                                                              const std::function<void(Progress)>& onProgress,
                                                              Hashing hashing = Hashing::UseCache) const;

  // Called after each staged file has been moved into place (tests interrupt the move here).
  std::function<void(size_t movedFiles)> afterMove;
  // Repair, resume and update by block map; off, the engine fetches whole files as a launcher
  // without block maps does.
  bool UseBlockMaps = true;
  // Receives the bytes received so far and the release's size.
  using SelfUpdateProgress = updater::SelfUpdateProgress;

  // Downloads `release` beside the running executable as ".new", checks its SHA-256, swaps
  // it in (the current file becomes ".old") and starts it with "--cleanup-old" and
  // `restartArgs`. Success:
  // the new launcher runs and the caller must end this process. Any failure leaves a usable
  // launcher under the executable's name. `release` may be null (no data). Blocks.
  Status ApplySelfUpdate(const Context& context, std::string_view origin, const LauncherRelease* release,
                         std::string_view token, const SelfUpdateProgress& onBytes,
                         const std::vector<std::string>& restartArgs = {}) const;
  // The same for the executable at `executable` instead of the running one.
  Status applySelfUpdateAt(const std::string& executable, const Context& context, std::string_view origin,
                           const LauncherRelease* release, std::string_view token, const SelfUpdateProgress& onBytes,
                           const std::vector<std::string>& restartArgs = {}) const;

  // The unit of the waits between download attempts (0.6 s; tests shorten it).
  std::chrono::milliseconds retryDelayUnit{600};
  // How slow a body may be before its download counts as stalled (tests shorten the window).
  StallLimit stallLimit{};

 private:
  ServerLink server() const { return {HTTPClient.get(), UsePHPQuery}; }
  Downloader downloads() const { return {HTTPClient.get(), SpeedLimitBps, retryDelayUnit, stallLimit}; }
};

}  // namespace dv::updater
