// The check cycle: ping, news, launcher release, session, manifest, delta plan, status, and
// the automatic starts. Runs on a task of its own; takes `mu` only for its short steps.
#include <chrono>
#include <tuple>

#include "core/text.h"
#include "launcher/app.h"
#include "updater/delta_plan.h"
#include "updater/installed_state.h"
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

std::string megabytes(int64_t bytes) { return formatFixed1(static_cast<double>(bytes) / 1048576.0); }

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
                                     const std::string& installDir) {
  Context context;
  {
    std::lock_guard lock(mu);
    if (verifyCancel || gameRunning || dlCancel) return;
    CancelFunc cancel;
    std::tie(context, cancel) = withCancel(Context());
    verifyCancel = cancel;
  }
  spawn([this, context, release, installDir] {
    updater::VerifiedCache cache;
    cache.load(installDir);
    auto plan = engine->PlanDelta(context, installDir, *release, nullptr,
                                  {.cache = &cache, .hashing = updater::Hashing::UseCache, .background = true});
    if (cache.changed()) (void)cache.save(installDir);
    bool damaged;
    {
      std::lock_guard lock(mu);
      verifyCancel = nullptr;
      damaged = plan && !plan->ToDownload.empty() && !gameRunning && !dlCancel;
    }
    if (damaged) checkAll();
  });
}

// What a check works with, copied under `mu` when it starts.
struct LauncherApp::CheckStart {
  std::string origin, channel, installDir, token;
  // A check never competes with the game, a job or the background verification for the disk.
  bool mayHash = false;
};

// What the server said before the manifest; stored together under `mu`.
struct LauncherApp::ServerAnswers {
  bool online = false;
  bool requireAuth = false;
  int64_t pingMs = 0;
  std::optional<std::vector<updater::NewsItem>> news;
};

// What planning against the disk found.
struct LauncherApp::DiskPlan {
  bool planned = false;         // the plan ran to its end
  bool nothingToFetch = false;  // planned, and every file is as the release has it
  bool unfinished = false;      // files were left unread: the deadline or the game stopped it
  int64_t totalSize = 0;
  int64_t downloadSize = 0;
  int64_t kept = 0;  // bytes of the downloads already in staging
};

// The launcher release to offer, if any: the newer of the one found earlier and the manifest's.
struct LauncherApp::LauncherOffer {
  std::shared_ptr<const updater::LauncherRelease> candidate;
  bool offered = false;
};

// What a check starts once its outcome is stored; at most one thing.
enum class LauncherApp::CheckFollowUp { Nothing, SelfUpdate, GameUpdate, FinishVerification };

void LauncherApp::checkAll() {
  std::optional<CheckStart> start;
  {
    std::lock_guard lock(mu);
    start = beginCheckLocked();
  }
  if (!start) return;
  auto [context, cancel] = withTimeout(Context(), kCheckDeadline);
  CancelOnExit releaseContext(cancel);

  Ping ping = pingServer(*engine, context, start->origin);
  ServerAnswers answers{ping.online, ping.requireAuth, ping.milliseconds, std::nullopt};
  if (ping.online) {
    answers.news = readNews(*engine, context, start->origin);
    if (findLauncherRelease(context, start->origin)) return;  // the self-update owns the status now
    if (!start->token.empty()) confirmSession(context, start->origin, start->token);
  }
  {
    std::lock_guard lock(mu);
    if (!storeServerAnswersLocked(answers, start->token)) return;
  }
  auto verified = fetchVerifiedManifest(context, *start);
  if (!verified) return;
  DiskPlan disk = planAgainstDisk(context, *start, *verified);
  LauncherOffer offer = chooseLauncherOffer(*verified);
  CheckFollowUp next;
  {
    std::lock_guard lock(mu);
    next = storeOutcomeLocked(*start, verified, disk, offer);
  }
  switch (next) {
    case CheckFollowUp::SelfUpdate:
      (void)startSelfUpdate();
      break;
    case CheckFollowUp::GameUpdate:
      (void)startInstallOrRepair(false);
      break;
    case CheckFollowUp::FinishVerification:
      verifyInBackground(verified, start->installDir);
      break;
    case CheckFollowUp::Nothing:
      break;
  }
}

std::optional<LauncherApp::CheckStart> LauncherApp::beginCheckLocked() {
  const auto& state = progress.State;
  if (state == ProgressState::Downloading || state == ProgressState::Applying || state == ProgressState::SelfUpdating)
    return std::nullopt;
  CheckStart start;
  start.origin = std::string(trimRightChar(settings.ServerURL, '/'));
  start.channel = settings.Channel;
  start.installDir = settings.InstallDir;
  start.token = settings.AuthToken;
  start.mayHash = !gameRunning && !dlCancel && !verifyCancel;
  // The running game's status stays until the game ends; the check's outcome is still stored.
  if (!gameRunning) {
    progress.State = ProgressState::Checking;
    progress.Phase = "Проверка обновлений...";
    progress.Error.clear();
  }
  return start;
}

bool LauncherApp::findLauncherRelease(const Context& context, const std::string& origin) {
  auto release = engine->FetchSignedLauncherUpdate(context, origin);
  if (!release || updater::CompareVersions(release->Version, kLauncherVersion) <= 0) return false;
  bool startSelf = false;
  {
    std::lock_guard lock(mu);
    launcherUpdate = std::make_shared<const updater::LauncherRelease>(*release);
    progress.LauncherUpdate = release->Version;
    if (settings.AutoCheck && !gameRunning && selfUpdateTried != release->Version) {
      selfUpdateTried = release->Version;
      startSelf = true;
    }
  }
  return startSelf && startSelfUpdate();
}

void LauncherApp::confirmSession(const Context& context, const std::string& origin, std::string& token) {
  platform::HttpRequest request;
  request.url = engine->RouteURL(origin, "/api/v1/auth/me");
  updater::SetAuthHeaders(request, token);
  auto response = engine->HTTPClient->send(context, request);
  if (!response) return;
  int status = (*response)->status();
  if (status == 401) {
    std::lock_guard lock(mu);
    // Only the session this check asked about is cleared, never a newer sign-in.
    if (sameSessionLocked(token)) {
      settings.AuthToken.clear();
      settings.AuthUser.reset();
      saveSettingsLocked();
      token.clear();
    }
    return;
  }
  if (status != 200) return;
  auto user = readSessionUser(**response);
  if (!user) return;
  std::lock_guard lock(mu);
  // Saved on every answer: that also repairs a settings file lost or left stale by an earlier
  // failed save.
  if (sameSessionLocked(token)) {
    settings.AuthUser = user;
    saveSettingsLocked();
  }
}

bool LauncherApp::storeServerAnswersLocked(ServerAnswers& answers, const std::string& token) {
  serverOnline = answers.online;
  serverRequireAuth = answers.requireAuth;
  pingMs = answers.pingMs;
  if (answers.news && !answers.news->empty())
    news = std::make_shared<const std::vector<updater::NewsItem>>(std::move(*answers.news));
  refreshLocalInstalledStateLocked();
  if (!answers.online) {
    if (gameRunning) return false;
    if (!progress.InstalledVer.empty()) {
      progress.State = ProgressState::Ready;
      progress.Phase = "Автономный режим · можно играть";
    } else {
      progress.State = ProgressState::Error;
      progress.Phase = "Сервер обновлений недоступен";
      progress.Error = "Сервер Drevanta Games временно недоступен. Проверьте подключение к интернету.";
    }
    return false;
  }
  if (!sameSessionLocked(token)) {
    endStaleCheckLocked();
    return false;
  }
  return true;
}

std::shared_ptr<const updater::ReleaseManifest> LauncherApp::fetchVerifiedManifest(const Context& context,
                                                                                   const CheckStart& start) {
  auto fetched = engine->FetchSignedManifest(context, start.origin, start.channel, start.token);
  if (fetched) return std::make_shared<const updater::ReleaseManifest>(std::move(*fetched));
  std::lock_guard lock(mu);
  storeManifestErrorLocked(fetched.error(), start.token);
  return nullptr;
}

void LauncherApp::storeManifestErrorLocked(const Error& error, const std::string& token) {
  if (!sameSessionLocked(token)) return endStaleCheckLocked();
  refreshLocalInstalledStateLocked();
  if (gameRunning) return;
  if (error.message() == "AUTH_REQUIRED") {
    if (!progress.InstalledVer.empty()) {
      progress.State = ProgressState::Ready;
      progress.Phase = "Войдите в аккаунт ЗБТ для получения обновлений";
    } else {
      progress.State = ProgressState::AuthRequired;
      progress.Phase = "Требуется вход в аккаунт закрытого теста";
    }
  } else {
    progress.State = ProgressState::Error;
    progress.Phase = "Ошибка проверки обновлений";
    progress.Error = russianFirst("не удалось проверить обновления", error.message());
  }
}

LauncherApp::DiskPlan LauncherApp::planAgainstDisk(const Context& context, const CheckStart& start,
                                                   const updater::ReleaseManifest& release) {
  // The plan reads metadata where the verified-hash cache vouches for a file, and hashes the rest
  // until the deadline; what it hashed is kept even when the deadline cuts it short.
  auto [planContext, stopPlan] = withCancel(context);
  {
    std::lock_guard lock(mu);
    checkHashingCancel = stopPlan;
  }
  updater::VerifiedCache cache;
  cache.load(start.installDir);
  auto plan = engine->PlanDelta(
      planContext, start.installDir, release, nullptr,
      {.cache = &cache, .hashing = start.mayHash ? updater::Hashing::UseCache : updater::Hashing::Never});
  {
    std::lock_guard lock(mu);
    checkHashingCancel = nullptr;
  }
  stopPlan();
  if (cache.changed()) (void)cache.save(start.installDir);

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

LauncherApp::LauncherOffer LauncherApp::chooseLauncherOffer(const updater::ReleaseManifest& release) {
  LauncherOffer offer;
  {
    std::lock_guard lock(mu);
    offer.candidate = launcherUpdate;
  }
  const auto& candidate = offer.candidate;
  if (release.Launcher && updater::CompareVersions(release.Launcher->Version, kLauncherVersion) > 0 &&
      (!candidate || updater::CompareVersions(release.Launcher->Version, candidate->Version) > 0))
    offer.candidate = std::make_shared<const updater::LauncherRelease>(*release.Launcher);
  offer.offered = offer.candidate && updater::CompareVersions(offer.candidate->Version, kLauncherVersion) > 0;
  return offer;
}

LauncherApp::CheckFollowUp LauncherApp::storeOutcomeLocked(const CheckStart& start,
                                                           std::shared_ptr<const updater::ReleaseManifest> verified,
                                                           DiskPlan disk, const LauncherOffer& offer) {
  // A manifest fetched for a session that has ended since must not outlive it.
  if (!sameSessionLocked(start.token)) {
    endStaleCheckLocked();
    return CheckFollowUp::Nothing;
  }
  manifest = verified;
  if (offer.offered) launcherUpdate = offer.candidate;
  refreshLocalInstalledStateLocked();
  // An unfinished plan of the release the installed state already names found nothing against
  // it: the install is taken as it stands, and the hashing goes on in the background.
  const bool current =
      disk.unfinished && progress.InstalledVer == verified->Version && (!disk.planned || disk.nothingToFetch);
  if (current) disk.downloadSize = 0;
  storeManifestSummaryLocked(*verified, disk, offer);
  const bool startSelf = offerLauncherUpdateLocked(offer);
  const bool startGameUpdate = setCheckedStatusLocked(start, *verified, disk, current, startSelf);
  if (startSelf) return CheckFollowUp::SelfUpdate;
  if (startGameUpdate) return CheckFollowUp::GameUpdate;
  if (current) return CheckFollowUp::FinishVerification;
  return CheckFollowUp::Nothing;
}

void LauncherApp::storeManifestSummaryLocked(const updater::ReleaseManifest& release, const DiskPlan& disk,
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
  manifestSummary = summary;
  progress.AvailableVer = release.Version;
  progress.BytesTotal = disk.downloadSize;
}

bool LauncherApp::offerLauncherUpdateLocked(const LauncherOffer& offer) {
  if (!offer.offered) {
    progress.LauncherUpdate.clear();
    return false;
  }
  progress.LauncherUpdate = offer.candidate->Version;
  if (!settings.AutoCheck || gameRunning || selfUpdateTried == offer.candidate->Version) return false;
  selfUpdateTried = offer.candidate->Version;
  return true;
}

bool LauncherApp::setCheckedStatusLocked(const CheckStart& start, const updater::ReleaseManifest& release,
                                         const DiskPlan& disk, bool current, bool startingSelfUpdate) {
  // The game's status stays; the outcome above is stored for when it ends.
  if (gameRunning) return false;
  if ((disk.nothingToFetch && !disk.unfinished) || current) {
    if (!disk.unfinished) {
      (void)updater::WriteInstalledState(start.installDir, release.Product, release.Channel, release.Version,
                                         release.Build, formatRFC3339UTC(unixNow()), release.LaunchExe);
      progress.InstalledVer = release.Version;
    }
    progress.State = ProgressState::Ready;
    progress.Phase = "Установлена последняя версия " + release.Version;
    progress.Percent = 100;
    progress.BytesDone = 0;
    progress.BytesTotal = 0;
    return false;
  }
  // Bytes kept from a paused download count as done, as they did while it was paused.
  const int64_t whole = disk.downloadSize + disk.kept;
  progress.BytesDone = disk.kept;
  progress.BytesTotal = disk.kept > 0 ? whole : disk.downloadSize;
  const double keptPercent = disk.kept > 0 && whole > 0 ? static_cast<double>(disk.kept) / whole * 100 : 0;
  if (progress.InstalledVer.empty()) {
    progress.State = ProgressState::NotInstalled;
    progress.Phase = "Готово к установке (" + release.Version + " · " + megabytes(disk.downloadSize) + " МБ)";
    progress.Percent = keptPercent;
    return false;
  }
  progress.State = ProgressState::UpdateAvailable;
  progress.Phase = "Доступно обновление " + release.Version + " (загрузка " + megabytes(disk.downloadSize) + " МБ)";
  progress.Percent = keptPercent;
  if (startingSelfUpdate || !settings.AutoCheck || !settings.AutoUpdateGame || autoUpdateTried == release.Version)
    return false;
  autoUpdateTried = release.Version;
  return true;
}

}  // namespace dv::launcher
