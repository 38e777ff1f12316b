/*
 * Gives callers one object for the updater's work: each method hands its arguments to a free
 * function or a Downloader, adding the settings the engine holds. Those settings, such as the key,
 * the URL style and the speed limit, are the state the calls share. No result is kept here, so a
 * caller carries the manifest from the fetch to the plan or the install itself.
 */
#include "updater/engine.h"

#include "updater/pipeline.h"
#include "updater/release_fetch.h"

namespace dv::updater {

std::string Engine::RouteURL(std::string_view origin, std::string_view route) const {
  return routeURL(origin, route, UsePHPQuery.load());
}

// The namespace is spelled out because the parameter fileURL hides the function of that name.
std::string Engine::resolveDownloadURL(std::string_view origin, std::string_view fileURL) const {
  return updater::fileURL(origin, fileURL, UsePHPQuery.load());
}

void Engine::SetSpeedLimitKBps(int64_t kbps) {
  // Stored in bytes per second: 500 becomes 512000, and zero or less becomes 0, which the download
  // loop takes as no limit. The division comes before the multiplication because a signed overflow
  // would be undefined; larger values saturate.
  SpeedLimitBps.store(kbps > 0 ? (kbps > INT64_MAX / 1024 ? INT64_MAX : kbps * 1024) : 0);
}

Result<ReleaseManifest> Engine::FetchSignedManifest(const Context& context, std::string_view origin,
                                                    std::string_view channel, std::string_view token) const {
  return fetchSignedManifest(server(), PublicKeyB64, context, origin, channel, token);
}

Result<LauncherRelease> Engine::FetchSignedLauncherUpdate(const Context& context, std::string_view origin) const {
  return fetchSignedLauncherUpdate(server(), PublicKeyB64, context, origin);
}

Result<DeltaPlan> Engine::PlanDelta(const Context& context, const std::string& installDir,
                                    const ReleaseManifest& manifest, const PlanFileCallback& onFile,
                                    const PlanOptions& options) const {
  // No key goes in, so no signature is checked here: the manifest must already be verified.
  return planDelta(context, installDir, manifest, onFile, options);
}

Status Engine::downloadFileWithRetries(const Context& context, const std::string& url, const std::string& partPath,
                                       int64_t size, const ByteCallback& onBytes, const std::string& sha256,
                                       const std::string& token) const {
  // With no block map source, only the whole digest is checked, and a mismatch discards the entire
  // partial file.
  return downloads().fetchWithRetries(context, url, partPath, size, onBytes, sha256, token);
}

std::pair<std::optional<DeltaPlan>, Status> Engine::InstallOrUpdate(
    const Context& context, const std::string& origin, const std::string& installDir, const std::string& token,
    const ReleaseManifest& manifest, const std::function<void(Progress)>& onProgress, Hashing hashing) const {
  // Filled by position, so the order must follow the declaration of PipelineParts.
  const PipelineParts parts{server(), downloads(), afterMove, UseBlockMaps, PublicKeyB64};
  return installOrUpdate(parts, context, origin, installDir, token, manifest, onProgress, hashing);
}

Status Engine::ApplySelfUpdate(const Context& context, std::string_view origin, const LauncherRelease* release,
                               std::string_view token, const SelfUpdateProgress& onBytes,
                               const std::vector<std::string>& restartArgs) const {
  return applySelfUpdate(server(), context, origin, release, token, onBytes, restartArgs, stallLimit);
}

Status Engine::applySelfUpdateAt(const std::string& executable, const Context& context, std::string_view origin,
                                 const LauncherRelease* release, std::string_view token,
                                 const SelfUpdateProgress& onBytes, const std::vector<std::string>& restartArgs) const {
  return updater::applySelfUpdateAt(server(), executable, context, origin, release, token, onBytes, restartArgs,
                                    stallLimit);
}

}  // namespace dv::updater
