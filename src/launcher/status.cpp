// The status's one writer: every change of `progress.State` goes through a transition here, and
// each transition keeps the invariants the page relies on. Callers hold `mu`.
#include "launcher/app.h"
#include "platform/system.h"
#include "updater/pipeline.h"

namespace dv::launcher {

using updater::ProgressState;

namespace {
bool isJobState(ProgressState state) {
  return state == ProgressState::Downloading || state == ProgressState::Verifying || state == ProgressState::Applying;
}
bool stagingThere(const std::string& folder) {
  return !folder.empty() && platform::pathExists(platform::joinPath(folder, updater::kStagingFolder));
}
}  // namespace

Running LauncherApp::runningLocked() const {
  Running running;
  running.set(Activity::SelfUpdate, selfUpdating || progress.State == ProgressState::SelfUpdating);
  running.set(Activity::Uninstalling, uninstalling);
  running.set(Activity::Game, gameRunning);
  // A status a job wrote counts as the job even before its task holds the cancel.
  running.set(Activity::Job, static_cast<bool>(dlCancel) || isJobState(progress.State));
  running.set(Activity::PausedDownload, !pausedDir.empty());
  running.set(Activity::Verification, static_cast<bool>(verifyCancel));
  running.set(Activity::UninstallMode, uninstallMode);
  return running;
}

bool LauncherApp::beginDiskWriteLocked(uint64_t epoch) {
  if (uninstalling || epoch != diskEpoch) return false;
  ++diskWriters;
  return true;
}

void LauncherApp::endDiskWrite() {
  MutexLock lock(mu);
  --diskWriters;
}

void LauncherApp::dropVanishedPauseLocked() {
  if (pausedDir.empty() || stagingThere(pausedDir)) return;
  pausedDir.clear();
  pausedVersion.clear();
  if (progress.State == ProgressState::Paused) {
    progress.State = ProgressState::Idle;
    refreshLocalInstalledStateLocked();
  }
}

bool LauncherApp::statusHeldLocked() {
  dropVanishedPauseLocked();
  return gameRunning || selfUpdating || progress.State == ProgressState::SelfUpdating || dlCancel ||
         isJobState(progress.State) || !pausedDir.empty();
}

void LauncherApp::refreshLocalInstalledStateLocked() {
  std::string version = installedVersionIn(settings.InstallDir);
  if (!version.empty()) {
    progress.InstalledVer = version;
    if (progress.State == ProgressState::Idle || progress.State == ProgressState::NotInstalled) {
      progress.State = ProgressState::Ready;
      progress.Phase = "Установлена версия " + version;
      progress.Percent = 100;
    }
  } else {
    progress.InstalledVer.clear();
    if (progress.State == ProgressState::Idle || progress.State == ProgressState::Ready) {
      progress.State = ProgressState::NotInstalled;
      progress.Phase = "Игра не установлена";
      progress.Percent = 0;
    }
  }
}

void LauncherApp::setRestingStatusLocked() {
  progress.State = ProgressState::Idle;
  refreshLocalInstalledStateLocked();
  progress.SpeedBps = 0;
  progress.ETASec = 0;
}

void LauncherApp::toCheckingLocked() {
  if (statusHeldLocked()) return;
  progress.State = ProgressState::Checking;
  progress.Phase = "Проверка обновлений...";
  progress.Error.clear();
}

void LauncherApp::toReadyLocked(const std::string& phase) {
  if (statusHeldLocked()) return;
  refreshLocalInstalledStateLocked();
  if (progress.InstalledVer.empty()) {
    // The folder chosen now holds no game, whatever the caller saw in another.
    progress.State = ProgressState::NotInstalled;
    progress.Phase = "Игра не установлена";
    progress.Percent = 0;
    return;
  }
  progress.State = ProgressState::Ready;
  progress.Phase = phase;
  progress.Percent = 100;
}

void LauncherApp::toCheckedLocked(ProgressState state, const std::string& phase) {
  if (statusHeldLocked()) return;
  progress.State = state;
  progress.Phase = phase;
  progress.Percent = 0;
}

void LauncherApp::toCheckedLocked(ProgressState state, const std::string& phase, int64_t keptBytes,
                                  int64_t toFetchBytes) {
  if (statusHeldLocked()) return;
  toCheckedLocked(state, phase);
  // Bytes kept from a paused download count as done, as they did while it was paused.
  const int64_t whole = toFetchBytes + keptBytes;
  progress.BytesDone = keptBytes;
  progress.BytesTotal = keptBytes > 0 ? whole : toFetchBytes;
  progress.Percent = keptBytes > 0 && whole > 0 ? static_cast<double>(keptBytes) / static_cast<double>(whole) * 100 : 0;
}

void LauncherApp::toCheckErrorLocked(const std::string& phase, const std::string& error) {
  if (statusHeldLocked()) return;
  refreshLocalInstalledStateLocked();
  progress.Error = error;
  // An installed game stays playable, as it does offline; the error line still tells why no
  // update could be looked for, and the refresh button checks again.
  if (!progress.InstalledVer.empty()) {
    progress.State = ProgressState::Ready;
    progress.Phase = phase;
    progress.Percent = 100;
    return;
  }
  progress.State = ProgressState::Error;
  progress.Phase = phase;
}

void LauncherApp::toJobStartedLocked(bool repair) {
  pausedDir.clear();
  pausedVersion.clear();
  progress.State = ProgressState::Verifying;
  progress.Phase = repair ? "Полная проверка целостности (SHA-256)..." : "Подготовка установки...";
  progress.Error.clear();
}

void LauncherApp::mirrorJobLocked(updater::Progress report) {
  if (manifestSummary && manifestSummary->HasLauncherUpd && manifestSummary->LauncherUpdate)
    report.LauncherUpdate = manifestSummary->LauncherUpdate->Version;
  // The engine says "ready" once the files are in place, and the job then still registers the
  // game with the desktop. Until the job has ended, the status stays at its last step: "ready"
  // means every action is open again (a repair asked at that moment would be refused, and the
  // uninstall entry would not be there yet). The job's end writes "ready" itself.
  if (report.State == ProgressState::Ready) return;
  if (gameRunning) {
    // The game started beside the job's last steps keeps its status; the figures are the job's.
    report.State = ProgressState::Running;
    report.Phase = progress.Phase;
  }
  progress = std::move(report);
}

void LauncherApp::toJobFailedLocked(const std::string& error, bool beforeAnyDownload) {
  if (beforeAnyDownload) {
    progress.CurrentFile.clear();
    progress.Percent = 0;
    progress.BytesDone = progress.BytesTotal = 0;
    progress.FilesDone = progress.FilesTotal = 0;
  }
  progress.SpeedBps = 0;
  progress.ETASec = 0;  // a failed job is going nowhere
  if (gameRunning) {
    progress.Error = error;
    return;
  }
  progress.State = ProgressState::Error;
  progress.Phase = "Ошибка установки";
  progress.Error = error;
}

void LauncherApp::toPausedLocked(const std::string& folder, const std::string& version) {
  progress.SpeedBps = 0;
  progress.ETASec = 0;
  if (!stagingThere(folder)) {
    // Nothing was staged yet: there is nothing to resume.
    if (!gameRunning) setRestingStatusLocked();
    return;
  }
  pausedDir = folder;
  pausedVersion = version;
  if (gameRunning) return;
  progress.State = ProgressState::Paused;
  progress.Phase = "Загрузка приостановлена (докачка сохранена)";
}

void LauncherApp::notePausedOfferLocked(const std::string& version) {
  if (progress.State != ProgressState::Paused) return;
  progress.Phase = "Загрузка приостановлена (докачка сохранена)";
  if (!version.empty() && version != pausedVersion)
    progress.Phase += " · доступна версия " + version + ", продолжение загрузит её";
}

void LauncherApp::toJobDoneLocked(const std::string& phase) {
  progress.SpeedBps = 0;
  progress.ETASec = 0;
  if (gameRunning) return;
  // The job's own "ready" was the engine's; the folder decides now.
  progress.State = ProgressState::Idle;
  refreshLocalInstalledStateLocked();
  if (progress.State != ProgressState::Ready) return;
  progress.Phase = phase;
  progress.Percent = 100;
}

void LauncherApp::toCanceledLocked() {
  if (gameRunning) return;
  if (progress.State == ProgressState::Paused || isJobState(progress.State))
    setRestingStatusLocked();
  else
    refreshLocalInstalledStateLocked();
}

void LauncherApp::toRunningLocked() {
  progress.State = ProgressState::Running;
  progress.Phase = "DV Varer запущена...";
}

void LauncherApp::toGameEndedLocked() {
  gameRunning = false;
  if (selfUpdating || dlCancel) return;
  if (!pausedDir.empty() && stagingThere(pausedDir)) {
    progress.State = ProgressState::Paused;
    progress.Phase = "Загрузка приостановлена (докачка сохранена)";
    return;
  }
  // The folder the game ran from still holds it, unless an uninstall took it meanwhile; one
  // chosen since shows what it holds.
  if (settings.InstallDir == gameDir && !gameExe.empty() && platform::pathExists(gameExe)) {
    progress.State = ProgressState::Ready;
    progress.Phase = "Готово к запуску";
  } else {
    progress.State = ProgressState::Idle;
    refreshLocalInstalledStateLocked();
  }
}

void LauncherApp::toGameStartFailedLocked(const std::string& error) {
  gameRunning = false;
  progress.State = ProgressState::Ready;
  progress.Phase = "Ошибка запуска";
  progress.Error = error;
}

void LauncherApp::toSelfUpdatingLocked(const std::string& version) {
  selfUpdating = true;
  progress.State = ProgressState::SelfUpdating;
  progress.Phase = "Автообновление DV Rodu Vudivi до v" + version + "...";
  // The figures are the new launcher's download from here on, not what the last job left.
  progress.Percent = 0;
  progress.BytesDone = 0;
  progress.BytesTotal = 0;
  progress.SpeedBps = 0;
  progress.ETASec = 0;
}

void LauncherApp::selfUpdateBytesLocked(int64_t done, int64_t total) {
  progress.BytesDone = done;
  progress.BytesTotal = total;
  progress.Percent = total >= 1 ? static_cast<double>(done) / static_cast<double>(total) * 100 : 0;
}

void LauncherApp::toSelfUpdateCanceledLocked() {
  selfUpdating = false;
  setRestingStatusLocked();
}

void LauncherApp::toSelfUpdateFailedLocked(const std::string& error) {
  selfUpdating = false;
  progress.State = ProgressState::Error;
  progress.Phase = "Ошибка самообновления";
  progress.Error = error;
}

}  // namespace dv::launcher
