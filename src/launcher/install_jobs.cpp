// Install, repair, pause and cancel. At most one job runs; it mirrors the engine's progress
// into the application's status and registers the game with the desktop on success.
#include <thread>

#include "core/text.h"
#include "launcher/app.h"
#include "launcher/error_line.h"
#include "platform/exclusive_lock.h"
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
constexpr const char* kFolderBusy =
    "папка установки занята другим запущенным DV Rodu Vudivi: дождитесь окончания его установки";

// The engine passes on the file system's and the network's own errors; the player reads a
// Russian sentence first.
std::string jobErrorText(const Error& error) {
  if (error.is(ErrorCode::AuthRequired)) return "сервер требует вход в аккаунт: войдите и повторите установку";
  return errorLine("не удалось установить игру", error);
}
}  // namespace

Status LauncherApp::startInstallOrRepair(bool repair) {
  std::string origin, installDir, token;
  bool desktop, startMenu;
  std::shared_ptr<const updater::ReleaseManifest> jobManifest;
  Context context;
  {
    MutexLock lock(mu);
    const Operation asked = repair                                            ? Operation::Repair
                            : !pausedDir.empty()                              ? Operation::Continue
                            : installedVersionIn(settings.InstallDir).empty() ? Operation::Install
                                                                              : Operation::Update;
    if (auto decision = askLocked(asked); !decision.mayStart)
      return fail(decision.reason.empty() ? "установка уже выполняется" : decision.reason);
    if (!manifest) return fail("манифест не загружен — проверьте соединение и авторизацию");
    // The job hashes what it needs itself.
    stopHashingLocked();
    auto [jobContext, cancel] = withCancel(Context());
    context = jobContext;
    dlCancel = cancel;
    dlPaused = false;
    toJobStartedLocked(repair);
    origin = std::string(trimRightChar(settings.ServerURL, '/'));
    installDir = settings.InstallDir;
    jobDir = installDir;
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
  // A folder the job cannot make or write in ends it here, before any download.
  if (auto usable = updater::PrepareInstallFolder(installDir); !usable) {
    MutexLock lock(mu);
    toJobFailedLocked(usable.error().message(), true);
    return endJobLocked();
  }
  // No two processes move files in one folder: the pipeline removes what stands at a destination
  // before its rename, so a second writer would remove the first one's new file.
  auto folderHold = platform::ExclusiveLock::tryLockFolder(installDir);
  if (!folderHold || !*folderHold) {
    MutexLock lock(mu);
    toJobFailedLocked(folderHold ? kFolderBusy : errorLine("не удалось установить игру", folderHold.error()), true);
    return endJobLocked();
  }
  // The engine's records carry no installed version until the new one is written; until then the
  // release on disk at the start is still the installed one.
  const std::string installedAtStart = installedVersionIn(installDir);
  auto mirror = [this, &installedAtStart](updater::Progress report) {
    MutexLock lock(mu);
    if (report.InstalledVer.empty()) report.InstalledVer = installedAtStart;
    mirrorJobLocked(std::move(report));
  };
  // A repair is asked for when something is wrong: it reads every file, whatever the cache says.
  auto [plan, status] = engine->InstallOrUpdate(context, origin, installDir, token, *jobManifest, mirror,
                                                repair ? updater::Hashing::Everything : updater::Hashing::UseCache);

  if (!status) {
    MutexLock lock(mu);
    if (status.error().isCanceled() && dlPaused) {
      toPausedLocked(installDir, jobManifest->Version);
    } else if (status.error().isCanceled()) {
      if (!gameRunning) setRestingStatusLocked();
    } else {
      // A failure that came before any download claims no progress: the check's count of files
      // is not the install's.
      toJobFailedLocked(jobErrorText(status.error()), progress.State == ProgressState::Verifying);
    }
    endJobLocked();
    return;
  }

  std::string launcherExe = platform::executablePath();
  if (!launcherExe.empty()) {
    uint64_t sizeKB = plan ? static_cast<uint64_t>(std::max<int64_t>(0, plan->TotalSize) / 1024) : 0;
    // The game is installed either way; the entry and the shortcuts are conveniences the
    // shortcuts route and the next job make again.
    (void)wininstall::RegisterUninstaller(installDir, launcherExe, jobManifest->Version, sizeKB);
    if (desktop || startMenu) (void)wininstall::CreateShortcuts(installDir, launcherExe, desktop, startMenu);
  }
  MutexLock lock(mu);
  progress.InstalledVer = jobManifest->Version;
  progress.AvailableVer = jobManifest->Version;
  endJobLocked();
  // The status says "ready" only now, with the entry and the shortcuts made; a game started by
  // the API beside these last steps keeps its status.
  if (repair && plan) {
    toJobDoneLocked(plan->ToDownload.empty() ? std::string("Проверка завершена: все файлы целы!")
                                             : "Восстановлено файлов: " + std::to_string(plan->ToDownload.size()));
  } else {
    toJobDoneLocked("Готово к запуску · v" + jobManifest->Version);
  }
}

void LauncherApp::endJobLocked() {
  dlCancel = nullptr;
  jobDir.clear();
}

void LauncherApp::pauseDownload() {
  MutexLock lock(mu);
  if (!askLocked(Operation::Pause).mayStart) return;
  if (dlCancel) {
    dlPaused = true;
    dlCancel();
  } else if (selfUpdateCancel) {
    selfUpdateCancel();  // it cannot resume: a pause stops it as a cancel does
  }
}

std::string LauncherApp::stopJobAndWait() {
  std::string installDir;
  {
    MutexLock lock(mu);
    // The launcher's own download keeps nothing in the game's staging folder.
    if (!dlCancel && selfUpdateCancel) {
      selfUpdateCancel();
      return {};
    }
    // The job's own folder, else the paused download's, else the one chosen now.
    installDir = !jobDir.empty() ? jobDir : !pausedDir.empty() ? pausedDir : settings.InstallDir;
    dlPaused = false;
    if (dlCancel) dlCancel();
  }
  for (auto until = std::chrono::steady_clock::now() + kCancelSettle; std::chrono::steady_clock::now() < until;) {
    {
      MutexLock lock(mu);
      if (!dlCancel) break;
    }
    std::this_thread::sleep_for(kCancelPoll);
  }
  // What a busy file keeps back goes with the next clean or job.
  (void)platform::removeTree(platform::joinPath(installDir, updater::kStagingFolder));
  MutexLock lock(mu);
  if (pausedDir == installDir) {
    pausedDir.clear();
    pausedVersion.clear();
  }
  return installDir;
}

void LauncherApp::cancelDownload() {
  (void)stopJobAndWait();
  MutexLock lock(mu);
  toCanceledLocked();
}

}  // namespace dv::launcher

namespace dv::launcher {

Status LauncherApp::uninstallGame(bool keepProfile, bool& refused, const std::string& installDir) {
  refused = false;
  bool stopJob;
  {
    MutexLock lock(mu);
    auto decision = askLocked(Operation::Uninstall);
    if (!decision.mayStart) {
      refused = true;
      return fail(decision.reason);
    }
    stopJob = decision.stopJobFirst || !pausedDir.empty();
    uninstalling = true;
    ++diskEpoch;
    // A file being hashed is open, and Windows does not delete an open file.
    stopHashingLocked();
  }
  // The job would write again what the uninstall removes; its staging goes with it.
  if (stopJob) (void)stopJobAndWait();
  std::string folder;
  for (auto until = std::chrono::steady_clock::now() + kCancelSettle;;) {
    {
      MutexLock lock(mu);
      folder = installDir.empty() ? settings.InstallDir : installDir;
      bool quiet = !verifyCancel && !checkHashingCancel && diskWriters == 0;
      if (quiet || std::chrono::steady_clock::now() >= until) break;
    }
    std::this_thread::sleep_for(kCancelPoll);
  }
  auto removed = wininstall::UninstallGame(folder, keepProfile);
  MutexLock lock(mu);
  uninstalling = false;
  toCanceledLocked();
  // The text names what stayed and why, in Russian already; what went is gone either way.
  if (!removed) return removed;
  uninstallMode = false;
  return {};
}

}  // namespace dv::launcher
