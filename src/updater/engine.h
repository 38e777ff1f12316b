// The update engine's handle, shared by every task. It owns no application state: callers
// pass copies of what an operation needs. The two atomics are read without any lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "platform/http_client.h"
#include "updater/delta_plan.h"
#include "updater/records.h"

namespace dv::updater {

class Engine {
 public:
  std::shared_ptr<platform::HttpClient> HTTPClient;  // never changes after construction
  std::string PublicKeyB64;                          // never changes after construction
  std::atomic<int64_t> SpeedLimitBps{0};             // bytes per second; 0 or less: none
  std::atomic<bool> UsePHPQuery{false};              // routes in the "/api.php?r=" form

  // The request URL of a route on the update server at `origin`, in the current form.
  std::string RouteURL(std::string_view origin, std::string_view route) const;

  // GET of the channel's signed manifest, verified with PublicKeyB64. Fails with exactly
  // "AUTH_REQUIRED" when the server demands sign-in. Blocks the calling thread.
  Result<ReleaseManifest> FetchSignedManifest(const Context& context, std::string_view origin,
                                              std::string_view channel, std::string_view token) const;
  // GET of the signed launcher release, verified with PublicKeyB64. Blocks.
  Result<LauncherRelease> FetchSignedLauncherUpdate(const Context& context, std::string_view origin) const;

  // Compares the manifest with the install folder, reading every present file of the right
  // size on the calling thread. The context is checked between entries only. Changes nothing.
  Result<DeltaPlan> PlanDelta(const Context& context, const std::string& installDir, const ReleaseManifest& manifest,
                              const PlanFileCallback& onFile = nullptr) const;
};

// Puts the session on a request ("Authorization: Bearer" and "X-DV-Token"); an empty token
// adds nothing.
void SetAuthHeaders(platform::HttpRequest& request, std::string_view token);

}  // namespace dv::updater
