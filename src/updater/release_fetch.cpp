/*
 * Gets a signed document in a fixed order: build the request, send it, judge the status, read the
 * body up to a limit, and verify. The record returned is the verifier's result, so no caller sees
 * fields from an unverified body.
 */
#include "updater/release_fetch.h"

#include <fmt/format.h>

#include "core/text.h"
#include "updater/verification.h"

namespace dv::updater {

namespace {
constexpr const char* kServerUnreachable = "сервер обновлений недоступен";
}  // namespace

Result<ReleaseManifest> fetchSignedManifest(const ServerLink& server, std::string_view publicKeyB64,
                                            const Context& context, std::string_view origin, std::string_view channel,
                                            std::string_view token) {
  platform::HttpRequest request;
  // The channel is escaped as one path segment, so a slash in its name cannot add a level to the
  // route.
  request.url = server.route(origin, "/api/v1/manifest/" + escapePathSegment(channel));
  // The signature is what makes a manifest trusted, but a server that hands its manifest to
  // another host is not one we follow: the answer is its redirect status.
  request.sameOriginOnly = true;
  SetAuthHeaders(request, token);
  auto response = server.http->send(context, request);
  if (!response) return wrap(kServerUnreachable, response.error());
  int status = (*response)->status();
  // Checked before the general status test, which would otherwise report a needed sign-in as an
  // ordinary server failure.
  if (status == 401 || status == 403) return authRequired();
  if (status != 200)
    return fail(fmt::format("сервер вернул статус {} при запросе манифеста", status), answerKind(status));
  auto body = (*response)->readAll(kManifestBodyLimit);
  if (!body) return fail(body.error());
  return VerifySignedManifest(*body, publicKeyB64);
}

// Sends no session token, so a 401 or 403 here is a plain status failure and does not ask for
// sign-in.
Result<LauncherRelease> fetchSignedLauncherUpdate(const ServerLink& server, std::string_view publicKeyB64,
                                                  const Context& context, std::string_view origin) {
  platform::HttpRequest request;
  request.url = server.route(origin, "/api/v1/launcher-update");
  request.sameOriginOnly = true;
  auto response = server.http->send(context, request);
  if (!response) return fail(response.error());
  int status = (*response)->status();
  if (status != 200) return fail(fmt::format("launcher-update HTTP {}", status), answerKind(status));
  auto body = (*response)->readAll(kLauncherUpdateBodyLimit);
  if (!body) return fail(body.error());
  return VerifySignedLauncherRelease(*body, publicKeyB64);
}

}  // namespace dv::updater
