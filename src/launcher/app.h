// LauncherApp: the one application object. Every field is read and written under `mu`;
// methods ending in "Locked" expect the caller to hold it, all others take it themselves.
// `mu` is never held across network, process or large disk work.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "launcher/operation_gate.h"
#include "launcher/settings.h"
#include "launcher/settings_request.h"
#include "launcher/thread_annotations.h"
#include "updater/engine.h"
#include "updater/records.h"

namespace dv::launcher {

extern const char* const kLauncherVersion;

// What the page is told about the last verified manifest.
struct ManifestSummary {
  std::string Version;
  int64_t Build = 0;
  std::string Channel;
  std::string PublishedAt;
  std::string Notes;
  int64_t TotalBytes = 0;
  int64_t DownloadBytes = 0;
  int64_t FilesCount = 0;
  std::optional<updater::LauncherRelease> LauncherUpdate;  // omitted when none
  bool HasLauncherUpd = false;
};
Json toJson(const ManifestSummary& summary);

// Where the launcher finds its data, its server and its key. Tests build their own.
struct LauncherEnvironment {
  std::string dataDir;
  std::string builtinServer;
  std::string builtinKey;
  std::string executableDir;
  std::string workingDir;

  static LauncherEnvironment current();
};

// The data folder: LOCALAPPDATA/Drevanta/DVRoduVudivi, else ~/.dvroduvudivi, else
// ./.dvroduvudivi. Creates nothing.
std::string launcherDataDir();

// The version installed in the folder: its installed-state file's, when that names one and the
// game's executable is there; empty otherwise. Reads the disk.
std::string installedVersionIn(const std::string& installDir);

// Flushes the standard streams and ends the process at once with `code`.
void exitNow(int code);

class LauncherApp;
// Builds the application object: data folder, settings (read, normalised, saved), key choice,
// HTTP client and engine, initial status. Never fails.
std::shared_ptr<LauncherApp> newLauncherApp(const std::string& installDirArg, bool uninstall,
                                            const LauncherEnvironment& environment = LauncherEnvironment::current());

class LauncherApp : public std::enable_shared_from_this<LauncherApp> {
 public:
  Mutex mu;
  // Set when the application is made, never changed after: read without `mu`.
  std::string configPath;
  std::string dataDir;
  std::shared_ptr<updater::Engine> engine;
  // The local server's port, set once before any task starts: a self-update hands it to the
  // new launcher, so that a page open in a browser finds that one at the same address.
  int pagePort = 0;

  // What the page's status shows, copied under `mu` (the session token left out).
  struct PageView {
    LauncherSettings settings;
    updater::Progress progress;
    std::shared_ptr<const ManifestSummary> summary;
    std::shared_ptr<const updater::LauncherRelease> launcherUpdate;
    std::shared_ptr<const std::vector<updater::NewsItem>> news;
    bool serverOnline = false, serverRequireAuth = false, uninstallMode = false, gameRunning = false;
    bool loggedIn = false;
    int64_t pingMs = 0;
    int uninstallRequests = 0;
  };
  PageView pageViewLocked() const REQUIRES(mu);
  // The routes and the main loop read and change the settings through these, with `mu` held.
  LauncherSettings& settingsLocked() REQUIRES(mu) { return settings; }
  const updater::Progress& progressLocked() const REQUIRES(mu) { return progress; }
  bool gameRunningLocked() const REQUIRES(mu) { return gameRunning; }
  // An uninstall handed over by a second start: the page opens its dialog for each one.
  void enterUninstallModeLocked() REQUIRES(mu) {
    uninstallMode = true;
    ++uninstallRequests;
  }

  // What runs now, and what the coordinator says about `asked` beside it.
  Running runningLocked() const REQUIRES(mu);
  Decision askLocked(Operation asked) const REQUIRES(mu) { return decide(asked, runningLocked()); }
  // A check's or verification's write into the install folder (the verified-hash cache, the
  // installed state): false when an uninstall began since `epoch`; a true answer must be
  // followed by endDiskWrite.
  bool beginDiskWriteLocked(uint64_t epoch) REQUIRES(mu);
  void endDiskWrite();

  // The status's one writer (status.cpp). Each transition keeps its invariant: "running" is
  // never written over while the game lives; "paused" only while its staging is there; "ready"
  // only when the current install folder holds the installed release.
  // True while the game, a job, a paused download or the self-update owns the status.
  bool statusHeldLocked() REQUIRES(mu);
  void toCheckingLocked() REQUIRES(mu);
  void toReadyLocked(const std::string& phase) REQUIRES(mu);
  void toCheckedLocked(updater::ProgressState state, const std::string& phase) REQUIRES(mu);
  // The same with the sizes of the check's plan: bytes a paused download kept, and bytes to fetch.
  void toCheckedLocked(updater::ProgressState state, const std::string& phase, int64_t keptBytes, int64_t toFetchBytes)
      REQUIRES(mu);
  void toCheckErrorLocked(const std::string& phase, const std::string& error) REQUIRES(mu);
  void toJobStartedLocked(bool repair) REQUIRES(mu);
  void mirrorJobLocked(updater::Progress report) REQUIRES(mu);
  void toJobFailedLocked(const std::string& error, bool beforeAnyDownload) REQUIRES(mu);
  void toPausedLocked(const std::string& folder, const std::string& version) REQUIRES(mu);
  void toJobDoneLocked(const std::string& phase) REQUIRES(mu);
  void toCanceledLocked() REQUIRES(mu);
  void notePausedOfferLocked(const std::string& version) REQUIRES(mu);
  void toRunningLocked() REQUIRES(mu);
  void toGameEndedLocked() REQUIRES(mu);
  void toGameStartFailedLocked(const std::string& error) REQUIRES(mu);
  void toSelfUpdatingLocked(const std::string& version) REQUIRES(mu);
  void selfUpdateBytesLocked(int64_t done, int64_t total) REQUIRES(mu);
  void toSelfUpdateCanceledLocked() REQUIRES(mu);
  void toSelfUpdateFailedLocked(const std::string& error) REQUIRES(mu);
  // A paused download whose staging is gone is no longer paused.
  void dropVanishedPauseLocked() REQUIRES(mu);

  // Writes the settings file (".tmp" then one rename, mode 0600, the token protected).
  void saveSettingsLocked() REQUIRES(mu);
  // Derives "ready" / "not_installed" and InstalledVer from the install folder.
  void refreshLocalInstalledStateLocked() REQUIRES(mu);

  // One check cycle against the update server. Takes `mu` itself; blocks up to ~12 s. What it
  // learns with the session it started with is stored only while that session is still current.
  void checkAll();
  bool sameSessionLocked(const std::string& token) const REQUIRES(mu);

  // Finishes, at background priority, the hashing that a check left unfinished, and stores the
  // verified-hash cache so that the next check is cheap. Runs at most once at a time and never
  // beside the game or a job; a file found damaged starts a check, which then offers the repair.
  // `epoch` is the uninstall count the asking check started with.
  void verifyInBackground(std::shared_ptr<const updater::ReleaseManifest> release, const std::string& installDir,
                          uint64_t epoch);
  void stopHashingLocked() REQUIRES(mu);
  void endStaleCheckLocked() REQUIRES(mu);

  // Starts an install (repair false) or a repair job; refuses with a Russian message when a
  // job or the game runs or no manifest is held. Returns at once; the job runs on its own task.
  Status startInstallOrRepair(bool repair);
  // Pause keeps the partial downloads; cancel waits for the job to stop (at most 10 s), then
  // removes them.
  void pauseDownload();
  void cancelDownload();
  // Stops the running job and waits for it (at most 10 s), then removes the staging of its own
  // folder (or the paused download's). Returns that folder.
  std::string stopJobAndWait();
  void endJobLocked() REQUIRES(mu);
  // Removes the game from the install folder (keeping the profile when asked): stops a running
  // job and waits for it, stops the hashing and waits for the disk writes under way, then
  // removes. `refused` tells a refusal (the self-update or another uninstall runs) from a
  // failure. `installDir` names the folder (the uninstall entry's); empty: the chosen one.
  // Blocks for the removal; call it from a route's or a task's thread.
  Status uninstallGame(bool keepProfile, bool& refused, const std::string& installDir = {});
  // "ready" or "not_installed" from the install folder, with speed and time left cleared.
  void setRestingStatusLocked() REQUIRES(mu);

  // Starts the launcher's self-update task; refuses with a Russian message when it cannot.
  // Returns at once. On success the task closes the window and ends the process.
  // `automatic` when a check starts it: then it also waits for uninstall mode to end.
  Status startSelfUpdate(bool automatic = false);

  // Starts the game from the install folder with the session in its environment; refuses
  // with a Russian message when it runs already, sign-in is missing or the executable is not
  // there. Returns once the process has started; a watcher task waits for its end.
  Status launchGame();

  // Sign-in and sign-out through the update server (account proxy). proxyAuth never fails:
  // every outcome is an HTTP status and a body. Blocks up to 12 s on the network.
  std::pair<int, std::string> proxyAuth(const std::string& route, const std::map<std::string, std::string>& fields,
                                        bool nullBody);
  void logout();

  // Applies the page's settings change (settings_change.cpp): the folder is checked before
  // anything changes, so a refusal (a Russian message) leaves every setting as it was. Saves the
  // settings and starts a check when the channel or the folder changed. Reads the disk.
  Status changeSettings(const SettingsRequest& change);

  // The body of an install or repair job, on its own task: runs the engine and mirrors its
  // progress into the status.
  void runInstallJob(const Context& context, const std::string& origin, const std::string& installDir,
                     const std::string& token, bool desktop, bool startMenu,
                     std::shared_ptr<const updater::ReleaseManifest> jobManifest, bool repair);

  // Runs `task` on a detached thread that keeps the application alive.
  void spawn(std::function<void()> task);
  void startCheck() {
    spawn([this] { checkAll(); });
  }

 private:
  // Every field below is read and written under `mu`: the compiler checks it. Tests reach them
  // through LauncherAppTestAccess (tests/support).
  friend struct LauncherAppTestAccess;
  friend class CheckCycle;
  friend std::shared_ptr<LauncherApp> newLauncherApp(const std::string& installDirArg, bool uninstall,
                                                     const LauncherEnvironment& environment);

  LauncherSettings settings GUARDED_BY(mu);
  updater::Progress progress GUARDED_BY(mu);
  // Stored records are never changed in place; a newer one replaces the reference.
  std::shared_ptr<const updater::ReleaseManifest> manifest GUARDED_BY(mu);
  std::shared_ptr<const ManifestSummary> manifestSummary GUARDED_BY(mu);
  std::shared_ptr<const updater::LauncherRelease> launcherUpdate GUARDED_BY(mu);
  std::string selfUpdateTried GUARDED_BY(mu);
  std::string autoUpdateTried GUARDED_BY(mu);
  std::shared_ptr<const std::vector<updater::NewsItem>> news GUARDED_BY(mu);
  bool serverOnline GUARDED_BY(mu) = false;
  bool serverRequireAuth GUARDED_BY(mu) = false;
  int64_t pingMs GUARDED_BY(mu) = 0;
  bool uninstallMode GUARDED_BY(mu) = false;
  int uninstallRequests GUARDED_BY(mu) = 0;
  bool gameRunning GUARDED_BY(mu) = false;
  CancelFunc dlCancel GUARDED_BY(mu);          // empty when no job runs
  CancelFunc selfUpdateCancel GUARDED_BY(mu);  // empty when no self-update runs; pause and cancel stop it
  bool dlPaused GUARDED_BY(mu) = false;
  // Stop the hashing of the install folder: the background verification's (empty when none
  // runs) and the running check's. Hashing yields to the game, to a job and to uninstall.
  CancelFunc verifyCancel GUARDED_BY(mu);
  CancelFunc checkHashingCancel GUARDED_BY(mu);
  // The folder the running job works in, and the folder whose staging a paused download keeps
  // (empty when none), with the release it was fetching: cancel, uninstall and the cache
  // cleaning act on these, never on a folder chosen since.
  std::string jobDir GUARDED_BY(mu);
  std::string pausedDir GUARDED_BY(mu);
  std::string pausedVersion GUARDED_BY(mu);
  // The folder the running game was started from, and its executable.
  std::string gameDir GUARDED_BY(mu);
  std::string gameExe GUARDED_BY(mu);
  bool selfUpdating GUARDED_BY(mu) = false;
  bool uninstalling GUARDED_BY(mu) = false;
  // Raised by every uninstall: a check's or verification's disk writes begun before it are
  // dropped, and the uninstall waits for those already under way (`diskWriters`).
  uint64_t diskEpoch GUARDED_BY(mu) = 0;
  int diskWriters GUARDED_BY(mu) = 0;

  // The executable a self-update replaces (empty: the running program) and how the process
  // ends after one. Tests point both elsewhere.
  std::string selfUpdateExecutable GUARDED_BY(mu);
  std::function<void(int)> exitProcess GUARDED_BY(mu) = exitNow;
};

}  // namespace dv::launcher
