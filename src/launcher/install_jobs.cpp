// Install, repair, pause and cancel. At most one job runs; it mirrors the engine's progress
// into the application's status and registers the game with the desktop on success.
#include <thread>

#include "core/text.h"
#include "launcher/app.h"
#include "platform/system.h"
#include "updater/install_folder.h"
#include "updater/installed_state.h"
#include "updater/pipeline.h"
#include "wininstall/wininstall.h"

namespace dv::launcher {

using updater::ProgressState;

namespace {
// Cancel waits for the job to stop before it removes the partial files: a job still writing would
// leave files behind, and an install asked for right after the cancel would be refused as running.
constexpr auto kCancelSettle = std::chrono::seconds(10);
constexpr auto kCancelPoll = std::chrono::milliseconds(10);

// The engine passes on the file system's and the network's own errors; the player reads a
// Russian sentence first.
std::string jobErrorText(const Error& error) {
  if (error == "AUTH_REQUIRED") return "сервер требует вход в аккаунт: войдите и повторите установку";
  return russianFirst("не удалось установить игру", error.message());
}
}  // namespace

void LauncherApp::setRestingStatusLocked() {
  progress.State = ProgressState::Idle;
  refreshLocalInstalledStateLocked();
  progress.SpeedBps = 0;
  progress.ETASec = 0;
}

Status LauncherApp::startInstallOrRepair(bool repair) {
  std::string origin, installDir, token;
  bool desktop, startMenu;
  std::shared_ptr<const updater::ReleaseManifest> jobManifest;
  Context context;
  {
    std::lock_guard lock(mu);
    const auto& state = progress.State;
    // A check may have written its own state over a running job's, so the job itself counts.
    if (state == ProgressState::Downloading || state == ProgressState::Verifying || state == ProgressState::Applying ||
        dlCancel)
      return fail("установка уже выполняется");
    if (gameRunning) return fail("сначала закройте запущенную игру DV Varer");
    if (!manifest) return fail("манифест не загружен — проверьте соединение и авторизацию");
    // The job hashes what it needs itself.
    stopHashingLocked();
    auto [jobContext, cancel] = withCancel(Context());
    context = jobContext;
    dlCancel = cancel;
    dlPaused = false;
    progress.State = ProgressState::Verifying;
    progress.Phase = repair ? "Полная проверка целостности (SHA-256)..." : "Подготовка установки...";
    progress.Error.clear();
    origin = std::string(trimRightChar(settings.ServerURL, '/'));
    installDir = settings.InstallDir;
    token = settings.AuthToken;
    desktop = settings.DesktopShortcut;
    startMenu = settings.StartShortcut;
    jobManifest = manifest;
  }
  spawn([this, context, origin, installDir, token, desktop, startMenu, jobManifest, repair] {
    runInstallJob(context, origin, installDir, token, desktop, startMenu, jobManifest, repair);
  });
  return {};
}

void LauncherApp::runInstallJob(const Context& context, const std::string& origin, const std::string& installDir,
                                const std::string& token, bool desktop, bool startMenu,
                                std::shared_ptr<const updater::ReleaseManifest> jobManifest, bool repair) {
  // The "failed" status. One that came before any download claims no progress: the check's count
  // of files is not the install's.
  auto failLocked = [this](const std::string& text, bool beforeAnyDownload) {
    if (beforeAnyDownload) {
      progress.CurrentFile.clear();
      progress.Percent = 0;
      progress.BytesDone = progress.BytesTotal = 0;
      progress.FilesDone = progress.FilesTotal = 0;
    }
    progress.State = ProgressState::Error;
    progress.Phase = "Ошибка установки";
    progress.Error = text;
    progress.SpeedBps = 0;
    progress.ETASec = 0;  // a failed job is going nowhere
    dlCancel = nullptr;
  };
  // A folder the job cannot make or write in ends it here, before any download.
  if (auto usable = updater::PrepareInstallFolder(installDir); !usable) {
    std::lock_guard lock(mu);
    return failLocked(usable.error().message(), true);
  }
  // The engine's records carry no installed version until the new one is written; until then the
  // release on disk at the start is still the installed one.
  const std::string installedAtStart = installedVersionIn(installDir);
  auto mirror = [this, &installedAtStart](updater::Progress report) {
    std::lock_guard lock(mu);
    if (manifestSummary && manifestSummary->HasLauncherUpd && manifestSummary->LauncherUpdate)
      report.LauncherUpdate = manifestSummary->LauncherUpdate->Version;
    if (report.InstalledVer.empty()) report.InstalledVer = installedAtStart;
    progress = std::move(report);
  };
  // A repair is asked for when something is wrong: it reads every file, whatever the cache says.
  auto [plan, status] = engine->InstallOrUpdate(context, origin, installDir, token, *jobManifest, mirror,
                                                repair ? updater::Hashing::Everything : updater::Hashing::UseCache);

  if (!status) {
    std::lock_guard lock(mu);
    if (status.error().isCanceled() && dlPaused) {
      progress.State = ProgressState::Paused;
      progress.Phase = "Загрузка приостановлена (докачка сохранена)";
      progress.SpeedBps = 0;
      progress.ETASec = 0;
    } else if (status.error().isCanceled()) {
      setRestingStatusLocked();
    } else {
      return failLocked(jobErrorText(status.error()), progress.State == ProgressState::Verifying);
    }
    dlCancel = nullptr;
    return;
  }

  std::string launcherExe = platform::executablePath();
  if (!launcherExe.empty()) {
    uint64_t sizeKB = plan ? static_cast<uint64_t>(std::max<int64_t>(0, plan->TotalSize) / 1024) : 0;
    (void)wininstall::RegisterUninstaller(installDir, launcherExe, jobManifest->Version, sizeKB);
    if (desktop || startMenu) (void)wininstall::CreateShortcuts(installDir, launcherExe, desktop, startMenu);
  }
  std::lock_guard lock(mu);
  progress.InstalledVer = jobManifest->Version;
  progress.AvailableVer = jobManifest->Version;
  progress.SpeedBps = 0;
  progress.ETASec = 0;
  dlCancel = nullptr;
  // The engine's own "ready" lets the player start the game while the job still registers it
  // with the desktop: the running game's status stays.
  if (gameRunning) return;
  progress.State = ProgressState::Ready;
  progress.Percent = 100;
  if (repair && plan) {
    progress.Phase = plan->ToDownload.empty() ? std::string("Проверка завершена: все файлы целы!")
                                              : "Восстановлено файлов: " + std::to_string(plan->ToDownload.size());
  } else {
    progress.Phase = "Готово к запуску · v" + jobManifest->Version;
  }
}

void LauncherApp::pauseDownload() {
  std::lock_guard lock(mu);
  if (dlCancel) {
    dlPaused = true;
    dlCancel();
  } else if (selfUpdateCancel) {
    selfUpdateCancel();  // it cannot resume: a pause stops it as a cancel does
  }
}

void LauncherApp::cancelDownload() {
  std::string installDir;
  {
    std::lock_guard lock(mu);
    // The launcher's own download keeps nothing in the game's staging folder.
    if (!dlCancel && selfUpdateCancel) return selfUpdateCancel();
    installDir = settings.InstallDir;
    dlPaused = false;
    if (dlCancel) dlCancel();
  }
  for (auto until = std::chrono::steady_clock::now() + kCancelSettle; std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard lock(mu);
      if (!dlCancel) break;
    }
    std::this_thread::sleep_for(kCancelPoll);
  }
  (void)platform::removeTree(platform::joinPath(installDir, updater::kStagingFolder));
  std::lock_guard lock(mu);
  const auto& state = progress.State;
  if (state == ProgressState::Paused || state == ProgressState::Verifying || state == ProgressState::Downloading)
    setRestingStatusLocked();
  else
    refreshLocalInstalledStateLocked();
}

}  // namespace dv::launcher
