#include "launcher/app.h"

#include <thread>

#include "core/text.h"
#include "launcher/build_config.h"
#include "platform/secret.h"
#include "platform/system.h"
#include "updater/install_paths.h"
#include "updater/installed_state.h"
#include "wininstall/wininstall.h"

namespace dv::launcher {

using updater::ProgressState;

const char* const kLauncherVersion = DV_LAUNCHER_VERSION;

namespace {
// A settings file is a few hundred bytes; a huge one is not ours and is not read whole.
constexpr size_t kSettingsReadLimit = 1 << 20;

}  // namespace

Json toJson(const ManifestSummary& summary) {
  Json out = Json::object();
  out["version"] = summary.Version;
  out["build"] = summary.Build;
  out["channel"] = summary.Channel;
  out["publishedAt"] = summary.PublishedAt;
  out["notes"] = summary.Notes;
  out["totalBytes"] = summary.TotalBytes;
  out["downloadBytes"] = summary.DownloadBytes;
  out["filesCount"] = summary.FilesCount;
  if (summary.LauncherUpdate) out["launcherUpdate"] = updater::toJson(*summary.LauncherUpdate);
  out["hasLauncherUpdate"] = summary.HasLauncherUpd;
  return out;
}

std::string launcherDataDir() { return wininstall::LauncherDataDir(); }

LauncherEnvironment LauncherEnvironment::current() {
  LauncherEnvironment environment;
  environment.dataDir = launcherDataDir();
  environment.builtinServer = DV_UPDATE_SERVER;
  environment.builtinKey = DV_RELEASE_PUBKEY;
  std::string exe = platform::executablePath();
  environment.executableDir = exe.empty() ? std::string() : platform::parentDir(exe);
  environment.workingDir = platform::workingDir();
  return environment;
}

std::shared_ptr<LauncherApp> newLauncherApp(const std::string& installDirArg, bool uninstall,
                                            const LauncherEnvironment& environment) {
  auto app = std::make_shared<LauncherApp>();
  app->dataDir = environment.dataDir;
  (void)platform::makeDirs(app->dataDir, 0755);  // a folder that cannot be made fails the reads and saves below
  app->configPath = platform::joinPath(app->dataDir, "launcher.json");

  LauncherSettings settings;
  settings.InstallDir = wininstall::DefaultInstallDir();
  if (auto text = platform::readFile(app->configPath, kSettingsReadLimit)) {
    (void)decodeSettingsFile(*text, settings);  // a key of the wrong type keeps its default, the others are taken
    // A token written by this launcher is protected; one from an older file is plain text.
    if (!settings.AuthToken.empty()) {
      if (auto plain = platform::unprotectSecret(app->dataDir, settings.AuthToken)) settings.AuthToken = *plain;
    }
  }
  if (settings.Channel.empty()) settings.Channel = "release";
  if (settings.InstallDir.empty()) settings.InstallDir = wininstall::DefaultInstallDir();
  settings.ServerURL = environment.builtinServer;
  if (!installDirArg.empty()) settings.InstallDir = installDirArg;

  std::string key = environment.builtinKey;
  for (const auto& folder : {environment.executableDir, environment.workingDir}) {
    if (!key.empty() || folder.empty()) continue;
    if (auto text = platform::readFile(platform::joinPath(folder, ".dvkeys/ed25519.pub"), 4096))
      key = std::string(trimSpace(*text));
  }

  auto engine = std::make_shared<updater::Engine>();
  platform::HttpClientOptions http;
  http.userAgent = std::string("DVRoduVudivi/") + kLauncherVersion;
  engine->HTTPClient = std::make_shared<platform::HttpClient>(http);
  engine->PublicKeyB64 = key;
  engine->SpeedLimitBps.store(speedLimitBytesPerSecond(settings.SpeedLimitKBps));
  engine->UsePHPQuery.store(false);

  // Not shared yet; the lock costs nothing and keeps the rule without exceptions.
  MutexLock lock(app->mu);
  app->settings = std::move(settings);
  app->engine = std::move(engine);
  app->uninstallMode = uninstall;
  app->progress.State = ProgressState::Idle;  // not shared yet: the first status
  app->progress.Phase = "Подключение к серверу Drevanta Games...";
  app->refreshLocalInstalledStateLocked();
  app->saveSettingsLocked();
  return app;
}

LauncherApp::PageView LauncherApp::pageViewLocked() const {
  PageView view;
  view.settings = settings;
  view.settings.AuthToken.clear();
  view.settings.ServerURL.clear();
  view.progress = progress;
  view.summary = manifestSummary;
  view.launcherUpdate = launcherUpdate;
  view.news = news;
  view.serverOnline = serverOnline;
  view.serverRequireAuth = serverRequireAuth;
  view.uninstallMode = uninstallMode;
  view.gameRunning = gameRunning;
  view.loggedIn = !settings.AuthToken.empty();
  view.pingMs = pingMs;
  view.uninstallRequests = uninstallRequests;
  return view;
}

void LauncherApp::saveSettingsLocked() {
  std::string storedToken;
  if (!settings.AuthToken.empty()) {
    auto protectedToken = platform::protectSecret(dataDir, settings.AuthToken);
    // Never write the token in the clear: without protection the file keeps what it had.
    if (!protectedToken) return;
    storedToken = *protectedToken;
  }
  std::string text = writeJson(settingsToJson(settings, storedToken), {.indent = 2});
  (void)platform::replaceFile(configPath, text, 0600);  // a failed write keeps the file as it was
}

std::string installedVersionIn(const std::string& installDir) {
  auto state = updater::ReadInstalledState(installDir);
  if (!state || state->Version.empty()) return {};
  std::string exe = state->LaunchExe.empty() ? updater::kDefaultLaunchExe : state->LaunchExe;
  // The same confined join as the game start: a name that leaves the folder is no install.
  auto path = updater::safeInstallJoin(installDir, exe);
  return path && platform::pathExists(*path) ? state->Version : std::string();
}

void LauncherApp::spawn(std::function<void()> task) {
  std::thread([self = shared_from_this(), task = std::move(task)] { task(); }).detach();
}

}  // namespace dv::launcher
