// The page's settings change, merged into the settings under `mu`.
#include "core/path_rules.h"
#include "core/text.h"
#include "launcher/app.h"
#include "updater/install_folder.h"

namespace dv::launcher {

Status LauncherApp::changeSettings(const SettingsRequest& change) {
  // The folder is checked before anything changes, so a refused request leaves every setting.
  std::optional<std::string> installDir;
  if (change.installDir) {
    if (std::string_view trimmed = trimSpace(*change.installDir); !trimmed.empty()) {
      installDir = cleanLocalPath(trimmed);
      if (auto usable = updater::CheckInstallFolderChoice(*installDir); !usable) return fail(usable.error());
    }
  }
  bool recheck = false;
  {
    MutexLock lock(mu);
    bool folderChanges = installDir && *installDir != settings.InstallDir;
    // A job or a paused download holds the folder it stages in: the request is refused whole,
    // before any other setting in it changes.
    if (folderChanges) {
      if (auto decision = askLocked(Operation::FolderChange); !decision.mayStart) return fail(decision.reason);
    }
    if (change.channel && (*change.channel == "release" || *change.channel == "beta") &&
        *change.channel != settings.Channel) {
      settings.Channel = *change.channel;
      recheck = true;
    }
    if (folderChanges) {
      stopHashingLocked();
      settings.InstallDir = *installDir;
      refreshLocalInstalledStateLocked();
      recheck = true;
    }
    if (change.speedLimitKBps) {
      settings.SpeedLimitKBps = *change.speedLimitKBps;
      engine->SpeedLimitBps.store(speedLimitBytesPerSecond(*change.speedLimitKBps));
    }
    if (change.desktopShortcut) settings.DesktopShortcut = *change.desktopShortcut;
    if (change.startShortcut) settings.StartShortcut = *change.startShortcut;
    if (change.autoCheck) settings.AutoCheck = *change.autoCheck;
    if (change.autoUpdateGame) settings.AutoUpdateGame = *change.autoUpdateGame;
    saveSettingsLocked();
  }
  if (recheck) startCheck();
  return {};
}

}  // namespace dv::launcher
