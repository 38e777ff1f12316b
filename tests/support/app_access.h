// Tests set up and inspect the application's guarded fields directly; this is their one way in.
// Whoever uses a field holds `mu` where the product would (the compiler's lock check covers only
// the product's own code).
#pragma once

#include <memory>

#include "launcher/app.h"

namespace dv::launcher {

struct LauncherAppTestAccess {
  explicit LauncherAppTestAccess(LauncherApp& app) NO_THREAD_SAFETY_ANALYSIS;

  LauncherSettings& settings;
  updater::Progress& progress;
  std::shared_ptr<const updater::ReleaseManifest>& manifest;
  std::shared_ptr<const ManifestSummary>& manifestSummary;
  std::shared_ptr<const updater::LauncherRelease>& launcherUpdate;
  std::string& selfUpdateTried;
  std::string& autoUpdateTried;
  std::shared_ptr<const std::vector<updater::NewsItem>>& news;
  bool& serverOnline;
  bool& serverRequireAuth;
  int64_t& pingMs;
  bool& uninstallMode;
  bool& gameRunning;
  CancelFunc& dlCancel;
  bool& dlPaused;
  CancelFunc& verifyCancel;
  CancelFunc& checkHashingCancel;
  std::string& jobDir;
  std::string& pausedDir;
  std::string& pausedVersion;
  std::string& gameDir;
  std::string& gameExe;
  bool& selfUpdating;
  bool& uninstalling;
  uint64_t& diskEpoch;
  int& diskWriters;
  std::string& selfUpdateExecutable;
  std::function<void(int)>& exitProcess;
};

LauncherAppTestAccess access(LauncherApp& app);
LauncherAppTestAccess access(const std::shared_ptr<LauncherApp>& app);

}  // namespace dv::launcher
