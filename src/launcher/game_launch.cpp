// Game launch: the game runs as its own process with the session in its environment; a
// watcher task waits for it and returns the launcher to "ready".
#include "core/text.h"
#include "launcher/app.h"
#include "launcher/error_line.h"
#include "window/window.h"
#include "platform/process.h"
#include "platform/system.h"
#include "updater/install_paths.h"
#include "updater/installed_state.h"

namespace dv::launcher {

namespace {

constexpr const char* kAlreadyRunning = "игра уже запущена";
constexpr const char* kSignInFirst = "войдите в аккаунт закрытого теста перед запуском игры";
// Names the default executable whatever the manifest says.
constexpr const char* kExeMissing = "исполняемый файл DV Varer.exe не найден — выполните проверку файлов";

}  // namespace

Status LauncherApp::launchGame() {
  platform::ProcessStart start;
  {
    MutexLock lock(mu);
    if (auto decision = askLocked(Operation::Play); !decision.mayStart)
      return fail(decision.reason.empty() ? kAlreadyRunning : decision.reason);
    std::string token = settings.AuthToken;
    std::string server(trimRightChar(settings.ServerURL, '/'));
    std::string installDir = settings.InstallDir;
    if (token.empty() && serverRequireAuth) return fail(kSignInFirst);

    std::string exeName;
    if (manifest && !manifest->LaunchExe.empty()) {
      exeName = manifest->LaunchExe;
      start.args = manifest->LaunchArgs;
    } else {
      auto state = updater::ReadInstalledState(installDir);
      exeName = state && !state->LaunchExe.empty() ? state->LaunchExe : updater::kDefaultLaunchExe;
    }
    // A name that leaves the install folder is treated as missing.
    auto path = updater::safeInstallJoin(installDir, exeName);
    if (!path || !platform::pathExists(*path)) return fail(kExeMissing);

    start.executable = *path;
    start.workingDir = installDir;
    start.environment = {{"DV_SESSION_TOKEN", token}, {"DV_AUTH_SERVER", server}};
    gameRunning = true;
    gameDir = installDir;
    gameExe = *path;
    stopHashingLocked();
    toRunningLocked();
  }

  // Manifests carry no file modes; a failure here shows as the start's own failure.
  (void)platform::makeRunnable(start.executable);
  auto started = platform::startProcess(start);
  if (!started) {
    MutexLock lock(mu);
    toGameStartFailedLocked(errorLine("не удалось запустить игру", started.error()));
    return fail(progress.Error);
  }

  setLauncherGameRunning(true);
  minimizeLauncherWindow();
  spawn([this, id = *started] {
    (void)platform::waitProcess(id);  // only the end matters, not how the game ended
    setLauncherGameRunning(false);
    bool autoCheck;
    {
      MutexLock lock(mu);
      toGameEndedLocked();
      autoCheck = settings.AutoCheck;
    }
    if (autoCheck) checkAll();
  });
  return {};
}

}  // namespace dv::launcher
