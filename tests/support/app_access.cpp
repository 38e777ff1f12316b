/*
 * Binds a struct of references to the launcher's own fields, so a test that reads or writes
 * through it works on the live application, not on a copy.
 */
#include "support/app_access.h"

namespace dv::launcher {

// Binding takes no lock; `mu` matters once a field is used.
LauncherAppTestAccess::LauncherAppTestAccess(LauncherApp& app)
    : settings(app.settings),
      progress(app.progress),
      manifest(app.manifest),
      manifestSummary(app.manifestSummary),
      launcherUpdate(app.launcherUpdate),
      selfUpdateTried(app.selfUpdateTried),
      autoUpdateTried(app.autoUpdateTried),
      news(app.news),
      serverOnline(app.serverOnline),
      serverRequireAuth(app.serverRequireAuth),
      pingMs(app.pingMs),
      uninstallMode(app.uninstallMode),
      gameRunning(app.gameRunning),
      dlCancel(app.dlCancel),
      dlPaused(app.dlPaused),
      verifyCancel(app.verifyCancel),
      checkHashingCancel(app.checkHashingCancel),
      jobDir(app.jobDir),
      pausedDir(app.pausedDir),
      pausedVersion(app.pausedVersion),
      gameDir(app.gameDir),
      gameExe(app.gameExe),
      selfUpdating(app.selfUpdating),
      uninstalling(app.uninstalling),
      diskEpoch(app.diskEpoch),
      diskWriters(app.diskWriters),
      selfUpdateExecutable(app.selfUpdateExecutable),
      exitProcess(app.exitProcess) {}

// The struct may be a temporary: `access(app).progress` names the application's own field, which
// outlives it.
LauncherAppTestAccess access(LauncherApp& app) { return LauncherAppTestAccess(app); }
// The pointer must not be null, and the result does not keep the application alive.
LauncherAppTestAccess access(const std::shared_ptr<LauncherApp>& app) { return LauncherAppTestAccess(*app); }

}  // namespace dv::launcher
