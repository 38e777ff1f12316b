// The routes of the local API. Each handler is a thin call into LauncherApp: copy under `mu`,
// work without it, answer.
#include <chrono>
#include <map>
#include <mutex>

#include "core/path_rules.h"
#include "core/text.h"
#include "launcher/app.h"
#include "launcher/error_line.h"
#include "launcher/local_api.h"
#include "launcher/settings_request.h"
#include "launcher/ui_assets.h"
#include "launcher/uninstall_handover.h"
#include "platform/system.h"
#include "updater/block_map.h"
#include "updater/pipeline.h"
#include "updater/versions.h"
#include "window/window.h"
#include "wininstall/wininstall.h"

namespace dv::launcher {

namespace {

constexpr auto kNewsImageTimeout = std::chrono::seconds(8);
// A news picture is a few hundred kilobytes; a server sending more is cut off here.
constexpr size_t kNewsImageLimit = 16 << 20;
constexpr std::string_view kNewsImagePrefix = "/api/news-img/";

// 200 with the success form, or 400 with the operation's own message.
void answer(httplib::Response& response, const Status& status) {
  if (status) return writeOK(response);
  writeError(response, 400, status.error().message());
}

void notFound(httplib::Response& response) {
  response.status = 404;
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

std::string contentTypeFor(std::string_view name) {
  auto dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : asciiLowerString(name.substr(dot));
  static const std::map<std::string, std::string, std::less<>> kTypes = {{".html", "text/html; charset=utf-8"},
                                                                         {".css", "text/css; charset=utf-8"},
                                                                         {".js", "text/javascript; charset=utf-8"},
                                                                         {".jpg", "image/jpeg"},
                                                                         {".jpeg", "image/jpeg"},
                                                                         {".png", "image/png"},
                                                                         {".svg", "image/svg+xml"},
                                                                         {".ico", "image/vnd.microsoft.icon"},
                                                                         {".json", "application/json"},
                                                                         {".webp", "image/webp"}};
  auto found = kTypes.find(ext);
  return found == kTypes.end() ? "application/octet-stream" : found->second;
}

// The built-in page files at "/"; "/" itself is index.html.
void servePageFile(const httplib::Request& request, httplib::Response& response) {
  response.set_header("Cache-Control", "no-store");
  std::string_view path = request.path;
  if (path == "/index.html") {  // the file tree names the index by its folder
    response.status = 301;
    response.set_header("Location", "./");
    return;
  }
  std::string_view name = path == "/" ? std::string_view("index.html") : path.substr(1);
  for (const auto& asset : uiAssets()) {
    if (asset.name == name) {
      response.status = 200;
      response.set_content(std::string(asset.data), contentTypeFor(name).c_str());
      return;
    }
  }
  notFound(response);
}

// The free space of the install folder's disk, read again at most every few seconds. It moves
// with every write anywhere on that disk; read on every poll, it would change the snapshot each
// time and have the page parse and redraw it for a figure nobody reads that often.
uint64_t diskFreeShown(const std::string& folder) {
  constexpr auto kFreshFor = std::chrono::seconds(5);
  static std::mutex mu;
  static std::string readFor;
  static uint64_t bytes = 0;
  static std::chrono::steady_clock::time_point readAt;
  std::lock_guard lock(mu);
  auto now = std::chrono::steady_clock::now();
  if (folder != readFor || now - readAt >= kFreshFor) {
    bytes = wininstall::DiskFreeBytes(folder).value_or(0);
    readFor = folder;
    readAt = now;
  }
  return bytes;
}

std::string stateSnapshot(LauncherApp& app) {
  LauncherApp::PageView view;
  bool selfUpdateAllowed;
  {
    MutexLock lock(app.mu);
    view = app.pageViewLocked();
    selfUpdateAllowed = app.askLocked(Operation::SelfUpdate).mayStart;
  }
  const auto& [settings, progress, summary, launcherUpdate, news, serverOnline, serverRequireAuth, uninstallMode,
               gameRunning, loggedIn, pingMs, uninstallRequests] = view;

  uint64_t diskFree = diskFreeShown(settings.InstallDir);
  bool hasLauncherUpdate = launcherUpdate && updater::CompareVersions(launcherUpdate->Version, kLauncherVersion) > 0;

  Json out = Json::object();
  out["launcherVersion"] = kLauncherVersion;
  out["settings"] = settingsToJson(settings, "");
  out["loggedIn"] = loggedIn;
  out["progress"] = updater::toJson(progress);
  out["diskFreeBytes"] = diskFree;
  out["manifest"] = summary ? toJson(*summary) : Json(nullptr);
  out["launcherUpdate"] = launcherUpdate ? updater::toJson(*launcherUpdate) : Json(nullptr);
  out["hasLauncherUpdate"] = hasLauncherUpdate;
  if (news && !news->empty()) {
    Json items = Json::array();
    for (const auto& item : *news) items.push_back(updater::toJson(item));
    out["news"] = items;
  } else {
    out["news"] = nullptr;
  }
  out["serverOnline"] = serverOnline;
  out["serverRequireAuth"] = serverRequireAuth;
  out["pingMs"] = pingMs;
  out["uninstallMode"] = uninstallMode;
  out["uninstallRequests"] = uninstallRequests;
  out["gameRunning"] = gameRunning;
  // The banner's button is offered only when the self-update would be accepted now.
  out["selfUpdateAllowed"] = selfUpdateAllowed;
  return writeJson(out);
}

void settingsRoute(LauncherApp& app, const httplib::Request& request, httplib::Response& response) {
  auto decoded = decodeSettingsRequest(request.body);
  if (!decoded) return writeError(response, 400, "некорректные настройки");
  answer(response, app.changeSettings(*decoded));
}

void cleanCacheRoute(LauncherApp& app, const httplib::Request&, httplib::Response& response) {
  std::string installDir;
  Decision decision;
  {
    MutexLock lock(app.mu);
    installDir = app.settingsLocked().InstallDir;
    decision = app.askLocked(Operation::CleanCache);
  }
  if (decision.mayStart) {
    // What a busy file keeps back goes with the next clean.
    (void)platform::removeTree(platform::joinPath(installDir, "cache"));
    // A job's or a paused download's bytes are kept: the page still counts on them. The block
    // maps go with them, as a job may be mending by them.
    if (!decision.keepStaging)
      for (const char* name : {updater::kStagingFolder, updater::kBlockMapFolder})
        (void)platform::removeTree(platform::joinPath(installDir, name));
  }
  writeOK(response);
}

void shortcutsRoute(LauncherApp& app, const httplib::Request&, httplib::Response& response) {
  std::string installDir;
  bool desktop, startMenu;
  {
    MutexLock lock(app.mu);
    installDir = app.settingsLocked().InstallDir;
    desktop = app.settingsLocked().DesktopShortcut;
    startMenu = app.settingsLocked().StartShortcut;
  }
  // Asked for explicitly: with both switches off the user still wants shortcuts.
  if (!desktop && !startMenu) desktop = startMenu = true;
  auto made = wininstall::CreateShortcuts(installDir, platform::executablePath(), desktop, startMenu);
  if (!made) return writeError(response, 500, errorLine("не удалось создать ярлыки", made.error()));
  writeOK(response);
}

void uninstallRoute(LauncherApp& app, const httplib::Request& request, httplib::Response& response) {
  // An unreadable body counts as not keeping the profile.
  bool keepProfile = false;
  (void)decodeJsonDocument(request.body, keepProfile, "main.uninstallRequest", [](const Json& object, bool& out) {
    JsonFields fields(object, "uninstallRequest");
    fields.boolean("keepProfile", out);
    return fields.status();
  });
  uninstallAndAnswer(app, keepProfile, {}, response);
}

// A second start of the launcher handed its request over: the window comes to the front, and the
// uninstall entry's opens the uninstall dialog here (the page shows it in uninstall mode).
void activateRoute(LauncherApp& app, const httplib::Request& request, httplib::Response& response) {
  // An unreadable body asks for the window alone.
  bool uninstall = false;
  (void)decodeJsonDocument(request.body, uninstall, "main.activateRequest", [](const Json& object, bool& out) {
    JsonFields fields(object, "activateRequest");
    fields.boolean("uninstall", out);
    return fields.status();
  });
  if (uninstall) {
    MutexLock lock(app.mu);
    app.enterUninstallModeLocked();
  }
  raiseLauncherWindow();
  writeOK(response);
}

// The picture's name is the last element of what follows the prefix: "/" and "\" separate,
// trailing separators and a volume name are dropped; nothing else reaches the server.
std::string newsImageName(std::string_view path) {
  std::string_view rest = path.substr(std::min(path.size(), kNewsImagePrefix.size()));
  rest.remove_prefix(std::min(rest.size(), windowsVolumeNameLength(rest)));
  while (!rest.empty() && isWindowsSeparator(rest.back())) rest.remove_suffix(1);
  auto separator = rest.find_last_of("/\\");
  if (separator != std::string_view::npos) rest = rest.substr(separator + 1);
  if (rest.empty()) return ".";
  return std::string(rest);
}

void newsImageRoute(LauncherApp& app, const httplib::Request& request, httplib::Response& response) {
  std::string origin;
  std::shared_ptr<updater::Engine> engine;
  {
    MutexLock lock(app.mu);
    origin = std::string(trimRightChar(app.settingsLocked().ServerURL, '/'));
    engine = app.engine;
  }
  platform::HttpRequest upstream;
  upstream.url = origin + "/news/img/" + escapePathSegment(newsImageName(request.path));
  auto [context, cancel] = withTimeout(Context(), kNewsImageTimeout);
  auto answer = [&] {
    // Tied to the page's request: a page that goes away before the server answers ends it.
    CancelWhenPageLeaves tie(cancel);
    return engine->HTTPClient->send(context, upstream);
  }();
  if (!answer || (*answer)->status() != 200) {
    cancel();
    return notFound(response);
  }
  std::shared_ptr<platform::HttpResponse> body = std::move(*answer);
  response.status = 200;
  response.set_header("Cache-Control", "public, max-age=3600");
  std::string contentType = body->header("Content-Type");
  // Copy the picture as it arrives; the page going away cancels the upstream request. A
  // picture over the limit is aborted, not ended, so the page sees a broken picture.
  response.set_chunked_content_provider(
      contentType,
      [body, cancel = cancel, copied = size_t{0}](size_t, httplib::DataSink& sink) mutable {
        char buffer[32 * 1024];
        auto n = body->read(buffer, sizeof buffer);
        if (!n || *n == 0 || !sink.is_writable()) {
          cancel();
          sink.done();
          return n.has_value();
        }
        copied += *n;
        if (copied > kNewsImageLimit) {
          cancel();
          return false;
        }
        return sink.write(buffer, *n);
      },
      [cancel = cancel](bool) { cancel(); });
}

void loginRoute(LauncherApp& app, const httplib::Request& request, httplib::Response& response) {
  // Whatever decodes as strings is forwarded; anything that is not an object becomes null.
  std::map<std::string, std::string> fields;
  bool isObject = false;
  if (auto parsed = parseJson(request.body); parsed && parsed->is_object()) {
    isObject = true;
    for (const auto& [key, value] : parsed->items()) {
      if (value.is_string())
        fields[key] = value.get<std::string>();
      else if (value.is_null())
        fields[key] = "";
    }
  }
  auto [status, body] = app.proxyAuth("/api/v1/auth/login", fields, !isObject);
  response.status = status;
  response.set_content(body, "application/json; charset=utf-8");
}

// The mux's path cleaning: "/a/./b//c" is answered with a redirect to "/a/b/c".
std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string clean = cleanPosixPath(path[0] == '/' ? std::string(path) : "/" + std::string(path));
  if (path.back() == '/' && clean != "/") clean += "/";
  return clean;
}

void stateRoute(LauncherApp& app, const httplib::Request&, httplib::Response& response) {
  writeJSON(response, 200, stateSnapshot(app));
}
void checkRoute(LauncherApp& app, const httplib::Request&, httplib::Response& response) {
  app.startCheck();
  writeOK(response);
}
void installRoute(LauncherApp& app, const httplib::Request&, httplib::Response& response) {
  answer(response, app.startInstallOrRepair(false));
}
void repairRoute(LauncherApp& app, const httplib::Request&, httplib::Response& response) {
  answer(response, app.startInstallOrRepair(true));
}
void playRoute(LauncherApp& app, const httplib::Request&, httplib::Response& response) {
  answer(response, app.launchGame());
}
void selfUpdateRoute(LauncherApp& app, const httplib::Request&, httplib::Response& response) {
  answer(response, app.startSelfUpdate());
}
void pauseRoute(LauncherApp& app, const httplib::Request&, httplib::Response& response) {
  app.pauseDownload();
  writeOK(response);
}
void cancelRoute(LauncherApp& app, const httplib::Request&, httplib::Response& response) {
  app.cancelDownload();
  writeOK(response);
}
void logoutRoute(LauncherApp& app, const httplib::Request&, httplib::Response& response) {
  app.logout();
  writeOK(response);
}

// Every route answers any method; they match on the path alone.
using Route = void (*)(LauncherApp&, const httplib::Request&, httplib::Response&);
const std::map<std::string, Route, std::less<>> kRoutes = {
    {"/api/state", stateRoute},
    {"/api/settings", settingsRoute},
    {"/api/clean-cache", cleanCacheRoute},
    {"/api/check", checkRoute},
    {"/api/auth/login", loginRoute},
    {"/api/install", installRoute},
    {"/api/repair", repairRoute},
    {"/api/play", playRoute},
    {"/api/self-update", selfUpdateRoute},
    {"/api/pause", pauseRoute},
    {"/api/cancel", cancelRoute},
    {"/api/auth/logout", logoutRoute},
    {"/api/shortcuts", shortcutsRoute},
    {"/api/uninstall", uninstallRoute},
    {"/api/activate", activateRoute},
    {"/api/quiet-uninstall", quietUninstallRoute},
};

}  // namespace

Handler buildHandler(std::shared_ptr<LauncherApp> app) {
  return [app](const httplib::Request& request, httplib::Response& response) {
    std::string clean = cleanRequestPath(request.path);
    if (clean != request.path) {
      response.status = 301;
      std::string target = clean;
      auto query = request.target.find('?');
      if (query != std::string::npos) target += request.target.substr(query);
      response.set_header("Location", target);
      return;
    }
    if (auto route = kRoutes.find(request.path); route != kRoutes.end()) return route->second(*app, request, response);
    if (request.path.starts_with(kNewsImagePrefix)) return newsImageRoute(*app, request, response);
    servePageFile(request, response);
  };
}

}  // namespace dv::launcher
