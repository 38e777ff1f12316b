#include "updater/engine.h"

#include "core/text.h"

namespace dv::updater {

std::string Engine::RouteURL(std::string_view origin, std::string_view route) const {
  std::string base(trimRightChar(origin, '/'));
  if (route.starts_with("http://") || route.starts_with("https://")) return std::string(route);
  std::string path = "/";
  path += route.substr(route.find_first_not_of('/') == std::string_view::npos ? route.size()
                                                                             : route.find_first_not_of('/'));
  if (UsePHPQuery.load()) return base + "/api.php?r=" + escapeQueryComponent(path);
  return base + path;
}

void SetAuthHeaders(platform::HttpRequest& request, std::string_view token) {
  if (token.empty()) return;
  request.setHeader("Authorization", "Bearer " + std::string(token));
  request.setHeader("X-DV-Token", std::string(token));
}

}  // namespace dv::updater
