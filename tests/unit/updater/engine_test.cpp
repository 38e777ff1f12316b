/*
 * Checks how an Engine joins a server origin and a route into a URL, as a path or as a query, and
 * which headers SetAuthHeaders adds for a token. The header test uses one request for both calls,
 * so its second half relies on the empty token having added nothing.
 */
#include <gtest/gtest.h>

#include "updater/engine.h"

namespace dv::updater {
namespace {

TEST(Engine, RouteURLInBothForms) {
  Engine engine;
  struct Case {
    bool query;
    std::string origin, route, url;
  } cases[] = {
      {false, "https://u.example///", "/api/v1/health", "https://u.example/api/v1/health"},
      {false, "https://u.example", "api/v1/news", "https://u.example/api/v1/news"},
      {false, "https://u.example", "//api/v1/news", "https://u.example/api/v1/news"},
      {true, "https://u.example/", "/api/v1/manifest/beta%2Fx",
       "https://u.example/api.php?r=%2Fapi%2Fv1%2Fmanifest%2Fbeta%252Fx"},
      {true, "https://u.example", "api/v1/a b", "https://u.example/api.php?r=%2Fapi%2Fv1%2Fa+b"},
      {true, "https://u.example", "https://cdn.example/f", "https://cdn.example/f"},
      {false, "https://u.example", "http://cdn.example/f", "http://cdn.example/f"},
      {false, "https://u.example", "HTTPS://cdn.example/f", "https://u.example/HTTPS://cdn.example/f"},
  };
  for (const auto& c : cases) {
    engine.UsePHPQuery = c.query;
    EXPECT_EQ(engine.RouteURL(c.origin, c.route), c.url) << c.route;
  }
}

TEST(Engine, AuthHeadersOnlyForAToken) {
  platform::HttpRequest request;
  SetAuthHeaders(request, "");
  EXPECT_TRUE(request.headers.empty());
  SetAuthHeaders(request, "tok");
  ASSERT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.headers[0].name, "Authorization");
  EXPECT_EQ(request.headers[0].value, "Bearer tok");
  EXPECT_EQ(request.headers[1].name, "X-DV-Token");
  EXPECT_EQ(request.headers[1].value, "tok");
}

}  // namespace
}  // namespace dv::updater
