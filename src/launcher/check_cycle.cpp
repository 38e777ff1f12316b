// The check cycle: ping, news, launcher release, session, manifest, delta plan, status, and
// the automatic starts. Runs on a task of its own; takes `mu` only for its short steps.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <tuple>

#include "core/text.h"
#include "launcher/app.h"
#include "launcher/error_line.h"
#include "platform/system.h"
#include "updater/delta_plan.h"
#include "updater/installed_state.h"
#include "updater/owned_files.h"
#include "updater/pipeline.h"
#include "updater/verified_cache.h"
#include "updater/verification.h"
#include "updater/versions.h"

namespace dv::launcher {

using updater::ProgressState;

namespace {

constexpr auto kCheckDeadline = std::chrono::seconds(12);
// Small JSON answers (health, news, who-am-I) are read up to this many bytes.
constexpr size_t kSmallAnswerLimit = 4 << 20;

struct Ping {
  bool online = false;
  bool requireAuth = false;
  int64_t milliseconds = 0;
};

// One health attempt in the engine's current route form.
Ping pingOnce(updater::Engine& engine, const Context& context, const std::string& origin) {
  Ping ping;
  auto started = Clock::now();
  platform::HttpRequest request;
  request.url = engine.RouteURL(origin, "/api/v1/health");
  auto response = engine.HTTPClient->send(context, request);
  if (!response) return ping;
  ping.milliseconds =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  if ((*response)->status() != 200) return ping;
  auto body = (*response)->readAll(kSmallAnswerLimit);
  if (!body) return ping;
  auto parsed = parseJson(*body);
  if (!parsed || !parsed->is_object()) return ping;
  bool ok = false;
  JsonFields fields(*parsed, "health");
  fields.boolean("ok", ok);
  fields.boolean("requireAuth", ping.requireAuth);
  if (!fields.status() || !ok) {
    ping.requireAuth = false;
    return ping;
  }
  ping.online = true;
  return ping;
}

// Health: the direct form first, then the query form; the engine keeps the form that answered.
Ping pingServer(updater::Engine& engine, const Context& context, const std::string& origin) {
  engine.UsePHPQuery.store(false);
  Ping first = pingOnce(engine, context, origin);
  if (first.online) return first;
  engine.UsePHPQuery.store(true);
  Ping second = pingOnce(engine, context, origin);
  if (second.online) return second;
  engine.UsePHPQuery.store(false);
  return Ping{false, false, first.milliseconds};
}

// The news feed; nothing when the server gives none that reads.
std::optional<std::vector<updater::NewsItem>> readNews(updater::Engine& engine, const Context& context,
                                                       const std::string& origin) {
  platform::HttpRequest request;
  request.url = engine.RouteURL(origin, "/api/v1/news");
  auto response = engine.HTTPClient->send(context, request);
  if (!response || (*response)->status() != 200) return std::nullopt;
  auto body = (*response)->readAll(kSmallAnswerLimit);
  if (!body) return std::nullopt;
  auto feed = updater::decodeNewsFeed(*body);
  if (!feed) return std::nullopt;
  return std::move(feed->Items);
}

// The user of the session, from a who-am-I answer of status 200; nothing when it names none.
std::optional<AuthUser> readSessionUser(platform::HttpResponse& response) {
  auto body = response.readAll(kSmallAnswerLimit);
  if (!body) return std::nullopt;
  auto parsed = parseJson(*body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::optional<AuthUser> user;
  JsonFields fields(*parsed, "me");
  fields.record("user", user, [](const Json& value, AuthUser& out) { return fromJson(value, out); });
  if (!fields.status() || !user || user->Username.empty()) return std::nullopt;
  return user;
}

// The page's unit rule: a size below a megabyte is in kilobytes, and never less than one, so a
// download that is not empty never reads "0.0 МБ".
std::string sizeText(int64_t bytes) {
  constexpr double kKB = 1024.0;
  constexpr double kMB = kKB * 1024.0;
  constexpr double kGB = kMB * 1024.0;
  const auto value = static_cast<double>(bytes);
  if (bytes <= 0) return "0 МБ";
  if (value >= kGB) return fmt::format("{:.2f} ГБ", value / kGB);
  if (value >= kMB) return fmt::format("{:.1f} МБ", value / kMB);
  return fmt::format("{} КБ", std::max<int64_t>(1, std::llround(value / kKB)));
}

}  // namespace

bool LauncherApp::sameSessionLocked(const std::string& token) const { return settings.AuthToken == token; }

void LauncherApp::endStaleCheckLocked() {
  // The check started by the sign-in or sign-out reports; until then the folder's own state shows.
  if (progress.State == ProgressState::Checking) setRestingStatusLocked();
}

void LauncherApp::stopHashingLocked() {
  if (verifyCancel) verifyCancel();
  if (checkHashingCancel) checkHashingCancel();
}

void LauncherApp::verifyInBackground(std::shared_ptr<const updater::ReleaseManifest> release,
                                     const std::string& installDir, uint64_t epoch) {
  Context context;
  {
    MutexLock lock(mu);
    // An uninstall since the check that asked for it has removed what it would read.
    if (!askLocked(Operation::BackgroundVerify).mayStart || epoch != diskEpoch) return;
    CancelFunc cancel;
    std::tie(context, cancel) = withCancel(Context());
    verifyCancel = cancel;
  }
  spawn([this, context, release, installDir, epoch] {
    updater::VerifiedCache cache;
    cache.load(installDir);
    auto plan = engine->PlanDelta(context, installDir, *release, nullptr,
                                  {.cache = &cache, .hashing = updater::Hashing::UseCache, .background = true});
    bool mayWrite;
    {
      MutexLock lock(mu);
      mayWrite = beginDiskWriteLocked(epoch);
    }
    if (mayWrite) {
      if (cache.changed()) (void)cache.save(installDir);  // unsaved, the files are hashed again next time
      endDiskWrite();
    }
    bool damaged;
    {
      MutexLock lock(mu);
      verifyCancel = nullptr;
      damaged = mayWrite && plan && !plan->ToDownload.empty() && !gameRunning && !dlCancel;
    }
    if (damaged) checkAll();
  });
}

namespace {

// What a check works with, copied under `mu` when it starts.
struct CheckStart {
  std::string origin, channel, installDir, token;
  // A check never competes with the game, a job or the background verification for the disk.
  bool mayHash = false;
  // The uninstall count when it started: an uninstall since then keeps the check's writes out.
  uint64_t diskEpoch = 0;
};

// What the server said before the manifest; stored together under `mu`.
struct ServerAnswers {
  bool online = false;
  bool requireAuth = false;
  int64_t pingMs = 0;
  std::optional<std::vector<updater::NewsItem>> news;
};

// What planning against the disk found.
struct DiskPlan {
  bool planned = false;         // the plan ran to its end
  bool nothingToFetch = false;  // planned, and every file is as the release has it
  bool unfinished = false;      // files were left unread: the deadline or the game stopped it
  int64_t totalSize = 0;
  int64_t downloadSize = 0;
  int64_t kept = 0;  // bytes of the downloads already in staging
};

// The launcher release to offer, if any: the newer of the one found earlier and the manifest's.
struct LauncherOffer {
  std::shared_ptr<const updater::LauncherRelease> candidate;
  bool offered = false;
};

// What a check starts once its outcome is stored; at most one thing.
enum class CheckFollowUp { Nothing, SelfUpdate, GameUpdate, FinishVerification };

}  // namespace

// Outside the unnamed namespace: the application names it as a friend.
// The steps of one check, in order. A step without "Locked" takes `mu` itself for its short
// stores and may block on the network or the disk.
class CheckCycle {
 public:
  explicit CheckCycle(LauncherApp& app) : app_(app) {}
  void run();

 private:
  LauncherApp& app_;

  // Nothing while a job or the self-update owns the status; else what the check works with.
  std::optional<CheckStart> beginCheckLocked() REQUIRES(app_.mu);
  // A newer signed launcher release is remembered; true when it started the self-update.
  bool findLauncherRelease(const Context& context, const std::string& origin);
  // Asks who the session is: stores the user, or clears a session the server refused (and
  // empties `token`), only while it is still the current one.
  void confirmSession(const Context& context, const std::string& origin, std::string& token);
  // Stores the ping and the news; false ends the check (offline, or another session now).
  bool storeServerAnswersLocked(ServerAnswers& answers, const std::string& token) REQUIRES(app_.mu);
  // The verified manifest; null after a failure, which it has stored as the status.
  std::shared_ptr<const updater::ReleaseManifest> fetchVerifiedManifest(const Context& context,
                                                                        const CheckStart& start);
  void storeManifestErrorLocked(const Error& error, const std::string& token) REQUIRES(app_.mu);
  DiskPlan planAgainstDisk(const Context& context, const CheckStart& start, const updater::ReleaseManifest& release);
  LauncherOffer chooseLauncherOffer(const updater::ReleaseManifest& release);
  // Stores the manifest, its summary and the status, and says what to start next.
  CheckFollowUp storeOutcomeLocked(const CheckStart& start, std::shared_ptr<const updater::ReleaseManifest> verified,
                                   DiskPlan disk, const LauncherOffer& offer) REQUIRES(app_.mu);
  void storeManifestSummaryLocked(const updater::ReleaseManifest& release, const DiskPlan& disk,
                                  const LauncherOffer& offer) REQUIRES(app_.mu);
  // True when the offer is to be installed now (automatic checks, not tried yet, no game).
  bool offerLauncherUpdateLocked(const LauncherOffer& offer) REQUIRES(app_.mu);
  // "ready", "update_available" or "not_installed"; true when the game update starts now.
  bool setCheckedStatusLocked(const CheckStart& start, const updater::ReleaseManifest& release, const DiskPlan& disk,
                              bool current, bool startingSelfUpdate) REQUIRES(app_.mu);
};

void LauncherApp::checkAll() { CheckCycle(*this).run(); }

void CheckCycle::run() {
  std::optional<CheckStart> start;
  {
    MutexLock lock(app_.mu);
    start = beginCheckLocked();
  }
  if (!start) return;
  auto [context, cancel] = withTimeout(Context(), kCheckDeadline);
  CancelOnExit releaseContext(cancel);

  Ping ping = pingServer(*app_.engine, context, start->origin);
  ServerAnswers answers{ping.online, ping.requireAuth, ping.milliseconds, std::nullopt};
  if (ping.online) {
    answers.news = readNews(*app_.engine, context, start->origin);
    if (findLauncherRelease(context, start->origin)) return;  // the self-update owns the status now
    if (!start->token.empty()) confirmSession(context, start->origin, start->token);
  }
  {
    MutexLock lock(app_.mu);
    if (!storeServerAnswersLocked(answers, start->token)) return;
  }
  auto verified = fetchVerifiedManifest(context, *start);
  if (!verified) return;
  DiskPlan disk = planAgainstDisk(context, *start, *verified);
  LauncherOffer offer = chooseLauncherOffer(*verified);
  CheckFollowUp next;
  {
    MutexLock lock(app_.mu);
    next = storeOutcomeLocked(*start, verified, disk, offer);
  }
  switch (next) {
    // A refused automatic start changes nothing; the next check asks again.
    case CheckFollowUp::SelfUpdate:
      (void)app_.startSelfUpdate(true);
      break;
    case CheckFollowUp::GameUpdate:
      (void)app_.startInstallOrRepair(false);
      break;
    case CheckFollowUp::FinishVerification:
      app_.verifyInBackground(verified, start->installDir, start->diskEpoch);
      break;
    case CheckFollowUp::Nothing:
      break;
  }
}

std::optional<CheckStart> CheckCycle::beginCheckLocked() {
  const Decision decision = app_.askLocked(Operation::Check);
  if (!decision.mayStart) return std::nullopt;
  CheckStart start;
  start.origin = std::string(trimRightChar(app_.settings.ServerURL, '/'));
  start.channel = app_.settings.Channel;
  start.installDir = app_.settings.InstallDir;
  start.token = app_.settings.AuthToken;
  start.mayHash = !decision.noHashing && !app_.gameRunning && !app_.dlCancel && !app_.verifyCancel;
  start.diskEpoch = app_.diskEpoch;
  // The running game's or the paused download's status stays; the check's outcome is stored.
  app_.toCheckingLocked();
  return start;
}

bool CheckCycle::findLauncherRelease(const Context& context, const std::string& origin) {
  auto release = app_.engine->FetchSignedLauncherUpdate(context, origin);
  if (!release || updater::CompareVersions(release->Version, kLauncherVersion) <= 0) return false;
  bool startSelf = false;
  {
    MutexLock lock(app_.mu);
    app_.launcherUpdate = std::make_shared<const updater::LauncherRelease>(*release);
    app_.progress.LauncherUpdate = release->Version;
    if (app_.settings.AutoCheck && app_.askLocked(Operation::AutoSelfUpdate).mayStart &&
        app_.selfUpdateTried != release->Version) {
      app_.selfUpdateTried = release->Version;
      startSelf = true;
    }
  }
  return startSelf && app_.startSelfUpdate(true);
}

void CheckCycle::confirmSession(const Context& context, const std::string& origin, std::string& token) {
  platform::HttpRequest request;
  request.url = app_.engine->RouteURL(origin, "/api/v1/auth/me");
  updater::SetAuthHeaders(request, token);
  auto response = app_.engine->HTTPClient->send(context, request);
  if (!response) return;
  int status = (*response)->status();
  if (status == 401) {
    MutexLock lock(app_.mu);
    // Only the session this check asked about is cleared, never a newer sign-in.
    if (app_.sameSessionLocked(token)) {
      app_.settings.AuthToken.clear();
      app_.settings.AuthUser.reset();
      app_.saveSettingsLocked();
      token.clear();
    }
    return;
  }
  if (status != 200) return;
  auto user = readSessionUser(**response);
  if (!user) return;
  MutexLock lock(app_.mu);
  // Saved on every answer: that also repairs a app_.settings file lost or left stale by an earlier
  // failed save.
  if (app_.sameSessionLocked(token)) {
    app_.settings.AuthUser = user;
    app_.saveSettingsLocked();
  }
}

bool CheckCycle::storeServerAnswersLocked(ServerAnswers& answers, const std::string& token) {
  app_.serverOnline = answers.online;
  app_.serverRequireAuth = answers.requireAuth;
  app_.pingMs = answers.pingMs;
  if (answers.news && !answers.news->empty())
    app_.news = std::make_shared<const std::vector<updater::NewsItem>>(std::move(*answers.news));
  app_.refreshLocalInstalledStateLocked();
  if (!answers.online) {
    if (!app_.progress.InstalledVer.empty())
      app_.toReadyLocked("Автономный режим · можно играть");
    else
      app_.toCheckErrorLocked("Сервер обновлений недоступен",
                              "Сервер Drevanta Games временно недоступен. Проверьте подключение к интернету.");
    return false;
  }
  if (!app_.sameSessionLocked(token)) {
    app_.endStaleCheckLocked();
    return false;
  }
  return true;
}

std::shared_ptr<const updater::ReleaseManifest> CheckCycle::fetchVerifiedManifest(const Context& context,
                                                                                  const CheckStart& start) {
  auto fetched = app_.engine->FetchSignedManifest(context, start.origin, start.channel, start.token);
  if (fetched) return std::make_shared<const updater::ReleaseManifest>(std::move(*fetched));
  MutexLock lock(app_.mu);
  storeManifestErrorLocked(fetched.error(), start.token);
  return nullptr;
}

void CheckCycle::storeManifestErrorLocked(const Error& error, const std::string& token) {
  if (!app_.sameSessionLocked(token)) return app_.endStaleCheckLocked();
  app_.refreshLocalInstalledStateLocked();
  if (error.is(ErrorCode::AuthRequired)) {
    if (!app_.progress.InstalledVer.empty())
      app_.toReadyLocked("Войдите в аккаунт ЗБТ для получения обновлений");
    else
      app_.toCheckedLocked(ProgressState::AuthRequired, "Требуется вход в аккаунт закрытого теста");
  } else {
    app_.toCheckErrorLocked("Ошибка проверки обновлений", errorLine("не удалось проверить обновления", error));
  }
}

DiskPlan CheckCycle::planAgainstDisk(const Context& context, const CheckStart& start,
                                     const updater::ReleaseManifest& release) {
  // The plan reads metadata where the verified-hash cache vouches for a file, and hashes the rest
  // until the deadline; what it hashed is kept even when the deadline cuts it short.
  auto [planContext, stopPlan] = withCancel(context);
  bool mayHash = start.mayHash;
  {
    MutexLock lock(app_.mu);
    app_.checkHashingCancel = stopPlan;
    // Files being removed are not opened: Windows would not delete an open file.
    if (app_.uninstalling || start.diskEpoch != app_.diskEpoch) mayHash = false;
  }
  updater::VerifiedCache cache;
  cache.load(start.installDir);
  auto plan = app_.engine->PlanDelta(
      planContext, start.installDir, release, nullptr,
      {.cache = &cache, .hashing = mayHash ? updater::Hashing::UseCache : updater::Hashing::Never});
  // The cache vouches for an installed release's files: a folder without one (never installed,
  // or uninstalled with the player's files kept) gets none.
  const bool installed = !installedVersionIn(start.installDir).empty();
  bool mayWrite;
  {
    MutexLock lock(app_.mu);
    app_.checkHashingCancel = nullptr;
    mayWrite = installed && app_.beginDiskWriteLocked(start.diskEpoch);
  }
  stopPlan();
  if (mayWrite) {
    if (cache.changed()) (void)cache.save(start.installDir);  // unsaved, the files are hashed again next time
    app_.endDiskWrite();
  }

  DiskPlan disk;
  disk.planned = plan.has_value();
  disk.nothingToFetch = plan && plan->ToDownload.empty();
  // Whether the plan left files unread: the deadline or the game stopped it, or it read none.
  disk.unfinished = plan ? plan->Unverified > 0 : plan.error().isContextError();
  if (plan) {
    disk.totalSize = plan->TotalSize;
    // Files the plan could not read may all differ from the release: at most this much. What a
    // paused download kept in staging is already here.
    disk.kept = updater::keptDownloadBytes(start.installDir, *plan);
    disk.downloadSize = plan->DownloadSize + plan->UnverifiedSize - disk.kept;
  } else {
    for (const auto& file : release.Files) disk.totalSize += file.Size;
    disk.downloadSize = disk.totalSize;
  }
  return disk;
}

LauncherOffer CheckCycle::chooseLauncherOffer(const updater::ReleaseManifest& release) {
  LauncherOffer offer;
  {
    MutexLock lock(app_.mu);
    offer.candidate = app_.launcherUpdate;
  }
  const auto& candidate = offer.candidate;
  if (release.Launcher && updater::CompareVersions(release.Launcher->Version, kLauncherVersion) > 0 &&
      (!candidate || updater::CompareVersions(release.Launcher->Version, candidate->Version) > 0))
    offer.candidate = std::make_shared<const updater::LauncherRelease>(*release.Launcher);
  offer.offered = offer.candidate && updater::CompareVersions(offer.candidate->Version, kLauncherVersion) > 0;
  return offer;
}

CheckFollowUp CheckCycle::storeOutcomeLocked(const CheckStart& start,
                                             std::shared_ptr<const updater::ReleaseManifest> verified, DiskPlan disk,
                                             const LauncherOffer& offer) {
  // A manifest fetched for a session that has ended since must not outlive it.
  if (!app_.sameSessionLocked(start.token)) {
    app_.endStaleCheckLocked();
    return CheckFollowUp::Nothing;
  }
  app_.manifest = verified;
  if (offer.offered) app_.launcherUpdate = offer.candidate;
  app_.dropVanishedPauseLocked();
  app_.refreshLocalInstalledStateLocked();
  // An unfinished plan of the release the installed state already names found nothing against
  // it: the install is taken as it stands, and the hashing goes on in the background.
  const bool current =
      disk.unfinished && app_.progress.InstalledVer == verified->Version && (!disk.planned || disk.nothingToFetch);
  if (current) disk.downloadSize = 0;
  storeManifestSummaryLocked(*verified, disk, offer);
  const bool startSelf = offerLauncherUpdateLocked(offer);
  const bool startGameUpdate = setCheckedStatusLocked(start, *verified, disk, current, startSelf);
  if (startSelf) return CheckFollowUp::SelfUpdate;
  if (startGameUpdate) return CheckFollowUp::GameUpdate;
  if (current) return CheckFollowUp::FinishVerification;
  return CheckFollowUp::Nothing;
}

void CheckCycle::storeManifestSummaryLocked(const updater::ReleaseManifest& release, const DiskPlan& disk,
                                            const LauncherOffer& offer) {
  auto summary = std::make_shared<ManifestSummary>();
  summary->Version = release.Version;
  summary->Build = release.Build;
  summary->Channel = release.Channel;
  summary->PublishedAt = release.PublishedAt;
  summary->Notes = release.Notes;
  summary->TotalBytes = disk.totalSize;
  summary->DownloadBytes = disk.downloadSize;
  summary->FilesCount = static_cast<int64_t>(release.Files.size());
  if (offer.candidate) summary->LauncherUpdate = *offer.candidate;
  summary->HasLauncherUpd = offer.offered;
  app_.manifestSummary = summary;
  app_.progress.AvailableVer = release.Version;
  // A paused download's figures stay its own.
  if (app_.pausedDir.empty()) app_.progress.BytesTotal = disk.downloadSize;
}

bool CheckCycle::offerLauncherUpdateLocked(const LauncherOffer& offer) {
  if (!offer.offered) {
    app_.progress.LauncherUpdate.clear();
    return false;
  }
  app_.progress.LauncherUpdate = offer.candidate->Version;
  if (!app_.settings.AutoCheck || !app_.askLocked(Operation::AutoSelfUpdate).mayStart ||
      app_.selfUpdateTried == offer.candidate->Version)
    return false;
  app_.selfUpdateTried = offer.candidate->Version;
  return true;
}

bool CheckCycle::setCheckedStatusLocked(const CheckStart& start, const updater::ReleaseManifest& release,
                                        const DiskPlan& disk, bool current, bool startingSelfUpdate) {
  // The game's status stays; the outcome above is stored for when it ends.
  if (app_.gameRunning) return false;
  // A paused download stays paused; a newer release is named, and continuing fetches it.
  if (!app_.pausedDir.empty()) {
    app_.notePausedOfferLocked(release.Version);
    return false;
  }
  if ((disk.nothingToFetch && !disk.unfinished) || current) {
    // An uninstall since the check began has removed what the check read.
    // An uninstall run by another process (the uninstall entry's) removes the game's program
    // first: a check that read the folder before it must not write the state back after it.
    const std::string launchExe = release.LaunchExe.empty() ? updater::kDefaultLaunchExe : release.LaunchExe;
    if (!disk.unfinished && !app_.uninstalling && start.diskEpoch == app_.diskEpoch &&
        platform::pathExists(platform::joinPath(start.installDir, launchExe))) {
      (void)updater::WriteInstalledState(start.installDir, release.Product, release.Channel, release.Version,
                                         release.Build, formatRFC3339UTC(unixNow()), release.LaunchExe);
      // A game that an earlier launcher installed has no list of its files yet; a job keeps
      // the list itself, so the lock is not held over reading it on every check.
      if (!platform::pathExists(platform::joinPath(start.installDir, updater::kOwnedFilesList)))
        (void)updater::recordOwnedFiles(start.installDir, release);
      app_.progress.InstalledVer = release.Version;
    }
    app_.toReadyLocked("Установлена последняя версия " + release.Version);
    app_.progress.BytesDone = 0;
    app_.progress.BytesTotal = 0;
    return false;
  }
  if (app_.progress.InstalledVer.empty()) {
    app_.toCheckedLocked(ProgressState::NotInstalled,
                         "Готово к установке (" + release.Version + " · " + sizeText(disk.downloadSize) + ")",
                         disk.kept, disk.downloadSize);
    return false;
  }
  app_.toCheckedLocked(ProgressState::UpdateAvailable,
                       "Доступно обновление " + release.Version + " (загрузка " + sizeText(disk.downloadSize) + ")",
                       disk.kept, disk.downloadSize);
  if (startingSelfUpdate || !app_.settings.AutoCheck || !app_.settings.AutoUpdateGame ||
      app_.autoUpdateTried == release.Version || !app_.askLocked(Operation::AutoGameUpdate).mayStart)
    return false;
  app_.autoUpdateTried = release.Version;
  return true;
}

}  // namespace dv::launcher
