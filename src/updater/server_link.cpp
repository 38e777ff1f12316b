/*
 * Builds request URLs for the update server and picks the session that may go with a URL. A file's
 * address becomes a route, decoded first where the query form needs it, and the route is joined to
 * the origin. These functions keep no state.
 */
#include "updater/server_link.h"

#include <cctype>

#include "core/text.h"

namespace dv::updater {

std::string routeURL(std::string_view origin, std::string_view route, bool phpQuery) {
  std::string base(trimRightChar(origin, '/'));
  if (route.starts_with("http://") || route.starts_with("https://")) return std::string(route);
  std::string path = "/";
  // Leading slashes shrink to one: "api/x" and "//api/x" both give "/api/x", and an empty or
  // all-slash route gives "/".
  path += route.substr(route.find_first_not_of('/') == std::string_view::npos ? route.size()
                                                                              : route.find_first_not_of('/'));
  if (phpQuery) return base + "/api.php?r=" + escapeQueryComponent(path);
  return base + path;
}

std::string fileURL(std::string_view origin, std::string_view url, bool phpQuery) {
  if (url.starts_with("http://") || url.starts_with("https://")) return std::string(url);
  if (phpQuery) {
    // Decode once as a path so the query form escapes it exactly once; a malformed escape
    // keeps the text as given.
    auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    bool malformed = false;
    // An escape needs two characters after the '%', so "a%20" passes while "a%2" is malformed.
    for (size_t i = 0; i < url.size(); ++i)
      if (url[i] == '%' && (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2]))) malformed = true;
    if (!malformed) return routeURL(origin, unescapePercent(url), true);
  }
  return routeURL(origin, url, phpQuery);
}

void SetAuthHeaders(platform::HttpRequest& request, std::string_view token) {
  if (token.empty()) return;
  request.setHeader("Authorization", "Bearer " + std::string(token));
  request.setHeader("X-DV-Token", std::string(token));
}

std::string_view sessionFor(std::string_view origin, std::string_view url, std::string_view token) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return token;
  // The empty view stands for no session, and SetAuthHeaders then adds no header.
  return platform::urlOrigin(url) == platform::urlOrigin(origin) ? token : std::string_view();
}

}  // namespace dv::updater
