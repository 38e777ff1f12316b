// Sign-in and sign-out through the update server. The page never talks to the server itself;
// the token the server returns is kept (protected at rest) and never sent to the page.
#include <chrono>

#include "core/text.h"
#include "launcher/app.h"

namespace dv::launcher {

namespace {
constexpr auto kAuthDeadline = std::chrono::seconds(12);
constexpr size_t kLoginAnswerLimit = 32768;
}  // namespace

std::pair<int, std::string> LauncherApp::proxyAuth(const std::string& route,
                                                   const std::map<std::string, std::string>& fields, bool nullBody) {
  std::string origin;
  {
    MutexLock lock(mu);
    origin = std::string(trimRightChar(settings.ServerURL, '/'));
  }
  Json body = Json::object();
  for (const auto& [key, value] : fields) body[key] = value;
  auto [context, cancel] = withTimeout(Context(), kAuthDeadline);
  CancelOnExit releaseContext(cancel);
  platform::HttpRequest request;
  request.method = "POST";
  request.url = engine->RouteURL(origin, route);
  request.body = nullBody ? "null" : writeJson(body);
  request.setHeader("Content-Type", "application/json");
  if (!request.url.starts_with("http://") && !request.url.starts_with("https://"))
    return {500, R"({"error":"ошибка запроса"})"};
  auto response = engine->HTTPClient->send(context, request);
  if (!response) return {503, R"({"error":"Сервер авторизации недоступен"})"};
  int status = (*response)->status();
  std::string answer = (*response)->readUpTo(kLoginAnswerLimit);
  if (status == 200) {
    if (auto parsed = parseJson(answer); parsed && parsed->is_object()) {
      std::string token;
      std::optional<launcher::AuthUser> user;
      JsonFields reader(*parsed, "loginAnswer");
      reader.str("token", token);
      reader.record("user", user, [](const Json& value, launcher::AuthUser& out) { return fromJson(value, out); });
      if (reader.status() && !token.empty()) {
        {
          MutexLock lock(mu);
          settings.AuthToken = token;
          settings.AuthUser = user;
          saveSettingsLocked();
        }
        startCheck();
      }
    }
  }
  return {status, answer};
}

void LauncherApp::logout() {
  std::string token, origin;
  {
    MutexLock lock(mu);
    if (!askLocked(Operation::SignOut).mayStart) return;
    token = settings.AuthToken;
    origin = std::string(trimRightChar(settings.ServerURL, '/'));
    settings.AuthToken.clear();
    settings.AuthUser.reset();
    manifest.reset();
    manifestSummary.reset();
    saveSettingsLocked();
  }
  if (!token.empty()) {
    spawn([this, token, origin] {
      platform::HttpRequest request;
      request.method = "POST";
      request.url = engine->RouteURL(origin, "/api/v1/auth/logout");
      if (!request.url.starts_with("http://") && !request.url.starts_with("https://")) return;
      updater::SetAuthHeaders(request, token);
      (void)engine->HTTPClient->send(Context(), request);  // the answer is not looked at
    });
  }
  startCheck();
}

}  // namespace dv::launcher
