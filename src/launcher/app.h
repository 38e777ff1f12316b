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
#include "launcher/settings.h"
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

class LauncherApp : public std::enable_shared_from_this<LauncherApp> {
 public:
  std::mutex mu;
  std::string configPath;
  std::string dataDir;
  LauncherSettings settings;
  std::shared_ptr<updater::Engine> engine;
  updater::Progress progress;
  // Stored records are never changed in place; a newer one replaces the reference.
  std::shared_ptr<const updater::ReleaseManifest> manifest;
  std::shared_ptr<const ManifestSummary> manifestSummary;
  std::shared_ptr<const updater::LauncherRelease> launcherUpdate;
  std::string selfUpdateTried;
  std::string autoUpdateTried;
  std::shared_ptr<const std::vector<updater::NewsItem>> news;
  bool serverOnline = false;
  bool serverRequireAuth = false;
  int64_t pingMs = 0;
  bool uninstallMode = false;
  bool gameRunning = false;
  CancelFunc dlCancel;  // empty when no job runs
  bool dlPaused = false;
  CancelFunc selfUpdateCancel;  // empty when no self-update runs; pause and cancel stop it
  // Stop the hashing of the install folder: the background verification's (empty when none
  // runs) and the running check's. Hashing yields to the game, to a job and to uninstall.
  CancelFunc verifyCancel;
  CancelFunc checkHashingCancel;

  // Writes the settings file (".tmp" then one rename, mode 0600, the token protected).
  void saveSettingsLocked();
  // Derives "ready" / "not_installed" and InstalledVer from the install folder.
  void refreshLocalInstalledStateLocked();

  // One check cycle against the update server. Takes `mu` itself; blocks up to ~12 s. What it
  // learns with the session it started with is stored only while that session is still current.
  void checkAll();
  bool sameSessionLocked(const std::string& token) const;

  // The steps of checkAll, in order (check_cycle.cpp). A step without "Locked" takes `mu`
  // itself for its short stores and may block on the network or the disk.
  struct CheckStart;
  struct ServerAnswers;
  struct DiskPlan;
  struct LauncherOffer;
  enum class CheckFollowUp;
  // Nothing while a job or the self-update owns the status; else what the check works with.
  std::optional<CheckStart> beginCheckLocked();
  // A newer signed launcher release is remembered; true when it started the self-update.
  bool findLauncherRelease(const Context& context, const std::string& origin);
  // Asks who the session is: stores the user, or clears a session the server refused (and
  // empties `token`), only while it is still the current one.
  void confirmSession(const Context& context, const std::string& origin, std::string& token);
  // Stores the ping and the news; false ends the check (offline, or another session now).
  bool storeServerAnswersLocked(ServerAnswers& answers, const std::string& token);
  // The verified manifest; null after a failure, which it has stored as the status.
  std::shared_ptr<const updater::ReleaseManifest> fetchVerifiedManifest(const Context& context,
                                                                        const CheckStart& start);
  void storeManifestErrorLocked(const Error& error, const std::string& token);
  DiskPlan planAgainstDisk(const Context& context, const CheckStart& start, const updater::ReleaseManifest& release);
  LauncherOffer chooseLauncherOffer(const updater::ReleaseManifest& release);
  // Stores the manifest, its summary and the status, and says what to start next.
  CheckFollowUp storeOutcomeLocked(const CheckStart& start, std::shared_ptr<const updater::ReleaseManifest> verified,
                                   DiskPlan disk, const LauncherOffer& offer);
  void storeManifestSummaryLocked(const updater::ReleaseManifest& release, const DiskPlan& disk,
                                  const LauncherOffer& offer);
  // True when the offer is to be installed now (automatic checks, not tried yet, no game).
  bool offerLauncherUpdateLocked(const LauncherOffer& offer);
  // "ready", "update_available" or "not_installed"; true when the game update starts now.
  bool setCheckedStatusLocked(const CheckStart& start, const updater::ReleaseManifest& release, const DiskPlan& disk,
                              bool current, bool startingSelfUpdate);
  // Finishes, at background priority, the hashing that a check left unfinished, and stores the
  // verified-hash cache so that the next check is cheap. Runs at most once at a time and never
  // beside the game or a job; a file found damaged starts a check, which then offers the repair.
  void verifyInBackground(std::shared_ptr<const updater::ReleaseManifest> release, const std::string& installDir);
  void stopHashingLocked();
  void endStaleCheckLocked();

  // Starts an install (repair false) or a repair job; refuses with a Russian message when a
  // job or the game runs or no manifest is held. Returns at once; the job runs on its own task.
  Status startInstallOrRepair(bool repair);
  // Pause keeps the partial downloads; cancel waits for the job to stop (at most 10 s), then
  // removes them.
  void pauseDownload();
  void cancelDownload();
  // "ready" or "not_installed" from the install folder, with speed and time left cleared.
  void setRestingStatusLocked();

  // Starts the launcher's self-update task; refuses with a Russian message when it cannot.
  // Returns at once. On success the task closes the window and ends the process.
  Status startSelfUpdate();
  // The executable a self-update replaces (empty: the running program) and how the process
  // ends after one. Tests point both elsewhere.
  std::string selfUpdateExecutable;
  std::function<void(int)> exitProcess = exitNow;

  // Starts the game from the install folder with the session in its environment; refuses
  // with a Russian message when it runs already, sign-in is missing or the executable is not
  // there. Returns once the process has started; a watcher task waits for its end.
  Status launchGame();

  // Sign-in and sign-out through the update server (account proxy). proxyAuth never fails:
  // every outcome is an HTTP status and a body. Blocks up to 12 s on the network.
  std::pair<int, std::string> proxyAuth(const std::string& route, const std::map<std::string, std::string>& fields,
                                        bool nullBody);
  void logout();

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
};

// Builds the application object: data folder, settings (read, normalised, saved), key choice,
// HTTP client and engine, initial status. Never fails.
std::shared_ptr<LauncherApp> newLauncherApp(const std::string& installDirArg, bool uninstall,
                                            const LauncherEnvironment& environment = LauncherEnvironment::current());

}  // namespace dv::launcher
