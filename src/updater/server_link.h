// How the engine's parts reach the update server: the request URL of a route or of a
// manifest's file in the server's route form, and the session's headers on a request.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace dv::updater {

// The request URL of `route` on the server at `origin`: "/api/v1/..." as a path, or in the
// "/api.php?r=" form when `phpQuery`; an absolute http(s) URL as it is.
std::string routeURL(std::string_view origin, std::string_view route, bool phpQuery);
// The request URL of a file entry's `url`: absolute URLs as they are, else a route.
std::string fileURL(std::string_view origin, std::string_view url, bool phpQuery);

// Puts the session on a request ("Authorization: Bearer" and "X-DV-Token"); an empty token
// adds nothing.
void SetAuthHeaders(platform::HttpRequest& request, std::string_view token);

// The kind of a failure that is the server's answer of `status` instead of the one asked for.
inline ErrorCode answerKind(int status) { return status == 404 ? ErrorCode::NotFound : ErrorCode::ServerRefused; }
// The session for a request to `url`: the token when `url` is on the update server's own origin,
// else none. Files may live on another host (a CDN); they are public, as the signed manifest
// protects them, and a session sent there would end up in a third party's logs.
std::string_view sessionFor(std::string_view origin, std::string_view url, std::string_view token);

// The client and the route form, borrowed from the engine for one call. The form is read at
// each URL, so a switch made by a running check applies at once. `http` is null only where
// no request is made.
struct ServerLink {
  platform::HttpClient* http = nullptr;
  const std::atomic<bool>& usePHPQuery;

  std::string route(std::string_view origin, std::string_view path) const {
    return routeURL(origin, path, usePHPQuery.load());
  }
  std::string file(std::string_view origin, std::string_view url) const {
    return fileURL(origin, url, usePHPQuery.load());
  }
};

}  // namespace dv::updater
