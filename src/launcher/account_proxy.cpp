// Sign-in and sign-out through the update server. The page never talks to the server itself;
// the token the server returns is kept (protected at rest) and never sent to the page.
#include <chrono>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "launcher/app.h"

namespace dv::launcher {

namespace {
constexpr auto kAuthDeadline = std::chrono::seconds(12);
constexpr size_t kLoginAnswerLimit = 32768;
constexpr const char* kRequestNotUnderstood = "Сервер авторизации не понял запрос входа";

// A server that could not decode the request says so in its decoder's words, which the page
// would show the player as they are: the answer gets a Russian sentence, the log the words.
std::string withoutDecoderWords(int status, std::string answer) {
  auto parsed = parseJson(answer);
  if (!parsed || !parsed->is_object()) return answer;
  auto error = parsed->find("error");
  if (error == parsed->end() || !error->is_string() || !isDecoderText(error->get_ref<const std::string&>()))
    return answer;
  logLine(fmt::format("sign-in: the server answered {}: {}", status, error->get_ref<const std::string&>()));
  *error = kRequestNotUnderstood;
  return writeJson(*parsed);
}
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
  if (status != 200) return {status, withoutDecoderWords(status, std::move(answer))};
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
