// The check cycle: ping, news, launcher release, session, manifest, delta plan, status, and
// the automatic starts. Runs on a task of its own; takes `mu` only for its short steps.
#include <chrono>
#include <tuple>

#include "core/text.h"
#include "launcher/app.h"
#include "updater/delta_plan.h"
#include "updater/installed_state.h"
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
  ping.milliseconds = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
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

void LauncherApp::checkAll() {
  std::string origin, channel, installDir, token;
  bool mayHash;
  {
    std::lock_guard lock(mu);
    const auto& state = progress.State;
    if (state == ProgressState::Downloading || state == ProgressState::Applying || state == ProgressState::SelfUpdating)
      return;
    origin = std::string(trimRightChar(settings.ServerURL, '/'));
    channel = settings.Channel;
    installDir = settings.InstallDir;
    token = settings.AuthToken;
    // A check never competes with the game, a job or the background verification for the disk.
    mayHash = !gameRunning && !dlCancel && !verifyCancel;
    // The running game's status stays until the game ends; the check's outcome is still stored.
    if (!gameRunning) {
      progress.State = ProgressState::Checking;
      progress.Phase = "Проверка обновлений...";
      progress.Error.clear();
    }
  }
  auto [context, cancel] = withTimeout(Context(), kCheckDeadline);
  CancelOnExit releaseContext(cancel);

  // Health: the direct form first, then the query form.
  Ping ping;
  engine->UsePHPQuery.store(false);
  Ping first = pingOnce(*engine, context, origin);
  if (first.online) {
    ping = first;
  } else {
    engine->UsePHPQuery.store(true);
    Ping second = pingOnce(*engine, context, origin);
    if (second.online) {
      ping = second;
    } else {
      engine->UsePHPQuery.store(false);
      ping = Ping{false, false, first.milliseconds};
    }
  }

  std::optional<std::vector<updater::NewsItem>> candidateNews;
  if (ping.online) {
    platform::HttpRequest request;
    request.url = engine->RouteURL(origin, "/api/v1/news");
    if (auto response = engine->HTTPClient->send(context, request); response && (*response)->status() == 200) {
      if (auto body = (*response)->readAll(kSmallAnswerLimit)) {
        if (auto feed = updater::decodeNewsFeed(*body)) candidateNews = std::move(feed->Items);
      }
    }

    auto release = engine->FetchSignedLauncherUpdate(context, origin);
    if (release && updater::CompareVersions(release->Version, kLauncherVersion) > 0) {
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
      if (startSelf && startSelfUpdate()) return;  // the self-update owns the status now
    }

    if (!token.empty()) {
      platform::HttpRequest request;
      request.url = engine->RouteURL(origin, "/api/v1/auth/me");
      updater::SetAuthHeaders(request, token);
      if (auto response = engine->HTTPClient->send(context, request)) {
        int status = (*response)->status();
        if (status == 200) {
          if (auto body = (*response)->readAll(kSmallAnswerLimit); body) {
            if (auto parsed = parseJson(*body); parsed && parsed->is_object()) {
              std::optional<launcher::AuthUser> user;
              JsonFields fields(*parsed, "me");
              fields.record("user", user, [](const Json& value, launcher::AuthUser& out) { return fromJson(value, out); });
              if (fields.status() && user && !user->Username.empty()) {
                std::lock_guard lock(mu);
                // Saved on every answer: that also repairs a settings file lost or left stale by
                // an earlier failed save.
                if (sameSessionLocked(token)) {
                  settings.AuthUser = user;
                  saveSettingsLocked();
                }
              }
            }
          }
        } else if (status == 401) {
          std::lock_guard lock(mu);
          // Only the session this check asked about is cleared, never a newer sign-in.
          if (sameSessionLocked(token)) {
            settings.AuthToken.clear();
            settings.AuthUser.reset();
            saveSettingsLocked();
            token.clear();
          }
        }
      }
    }
  }

  {
    std::lock_guard lock(mu);
    serverOnline = ping.online;
    serverRequireAuth = ping.requireAuth;
    pingMs = ping.milliseconds;
    if (candidateNews && !candidateNews->empty())
      news = std::make_shared<const std::vector<updater::NewsItem>>(std::move(*candidateNews));
    refreshLocalInstalledStateLocked();
    if (!ping.online) {
      if (gameRunning) return;
      if (!progress.InstalledVer.empty()) {
        progress.State = ProgressState::Ready;
        progress.Phase = "Автономный режим · можно играть";
      } else {
        progress.State = ProgressState::Error;
        progress.Phase = "Сервер обновлений недоступен";
        progress.Error = "Сервер Drevanta Games временно недоступен. Проверьте подключение к интернету.";
      }
      return;
    }
    if (!sameSessionLocked(token)) return endStaleCheckLocked();
  }

  auto fetched = engine->FetchSignedManifest(context, origin, channel, token);
  if (!fetched) {
    std::lock_guard lock(mu);
    if (!sameSessionLocked(token)) return endStaleCheckLocked();
    refreshLocalInstalledStateLocked();
    if (gameRunning) return;
    if (fetched.error().message() == "AUTH_REQUIRED") {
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
      progress.Error = russianFirst("не удалось проверить обновления", fetched.error().message());
    }
    return;
  }
  auto verified = std::make_shared<const updater::ReleaseManifest>(std::move(*fetched));

  // The plan reads metadata where the verified-hash cache vouches for a file, and hashes the rest
  // until the deadline; what it hashed is kept even when the deadline cuts it short.
  auto [planContext, stopPlan] = withCancel(context);
  {
    std::lock_guard lock(mu);
    checkHashingCancel = stopPlan;
  }
  updater::VerifiedCache cache;
  cache.load(installDir);
  auto plan = engine->PlanDelta(
      planContext, installDir, *verified, nullptr,
      {.cache = &cache, .hashing = mayHash ? updater::Hashing::UseCache : updater::Hashing::Never});
  {
    std::lock_guard lock(mu);
    checkHashingCancel = nullptr;
  }
  stopPlan();
  if (cache.changed()) (void)cache.save(installDir);
  // Whether the plan left files unread: the deadline or the game stopped it, or it read none.
  const bool unfinished = plan ? plan->Unverified > 0 : plan.error().isContextError();

  int64_t totalSize = 0, downloadSize = 0;
  if (plan) {
    totalSize = plan->TotalSize;
    // Files the plan could not read may all differ from the release: at most this much.
    downloadSize = plan->DownloadSize + plan->UnverifiedSize;
  } else {
    for (const auto& file : verified->Files) totalSize += file.Size;
    downloadSize = totalSize;
  }

  std::shared_ptr<const updater::LauncherRelease> candidate;
  {
    std::lock_guard lock(mu);
    candidate = launcherUpdate;
  }
  if (verified->Launcher && updater::CompareVersions(verified->Launcher->Version, kLauncherVersion) > 0 &&
      (!candidate || updater::CompareVersions(verified->Launcher->Version, candidate->Version) > 0))
    candidate = std::make_shared<const updater::LauncherRelease>(*verified->Launcher);
  bool offered = candidate && updater::CompareVersions(candidate->Version, kLauncherVersion) > 0;

  bool startSelf = false, startGameUpdate = false, finishVerification = false;
  {
    std::lock_guard lock(mu);
    // A manifest fetched for a session that has ended since must not outlive it.
    if (!sameSessionLocked(token)) return endStaleCheckLocked();
    manifest = verified;
    if (offered) launcherUpdate = candidate;
    refreshLocalInstalledStateLocked();
    // An unfinished plan of the release the installed state already names found nothing against
    // it: the install is taken as it stands, and the hashing goes on in the background.
    const bool current = unfinished && progress.InstalledVer == verified->Version && (!plan || plan->ToDownload.empty());
    if (current) {
      downloadSize = 0;
      finishVerification = true;
    }
    auto summary = std::make_shared<ManifestSummary>();
    summary->Version = verified->Version;
    summary->Build = verified->Build;
    summary->Channel = verified->Channel;
    summary->PublishedAt = verified->PublishedAt;
    summary->Notes = verified->Notes;
    summary->TotalBytes = totalSize;
    summary->DownloadBytes = downloadSize;
    summary->FilesCount = static_cast<int64_t>(verified->Files.size());
    if (candidate) summary->LauncherUpdate = *candidate;
    summary->HasLauncherUpd = offered;
    manifestSummary = summary;
    progress.AvailableVer = verified->Version;
    progress.BytesTotal = downloadSize;
    if (offered) {
      progress.LauncherUpdate = candidate->Version;
      if (settings.AutoCheck && !gameRunning && selfUpdateTried != candidate->Version) {
        selfUpdateTried = candidate->Version;
        startSelf = true;
      }
    } else {
      progress.LauncherUpdate.clear();
    }
    if (gameRunning) {
      // The game's status stays; the outcome above is stored for when it ends.
    } else if ((plan && plan->ToDownload.empty() && !unfinished) || current) {
      if (!unfinished) {
        (void)updater::WriteInstalledState(installDir, verified->Product, verified->Channel, verified->Version,
                                           verified->Build, formatRFC3339UTC(unixNow()), verified->LaunchExe);
        progress.InstalledVer = verified->Version;
      }
      progress.State = ProgressState::Ready;
      progress.Phase = "Установлена последняя версия " + verified->Version;
      progress.Percent = 100;
      progress.BytesDone = 0;
      progress.BytesTotal = 0;
    } else if (!progress.InstalledVer.empty()) {
      progress.State = ProgressState::UpdateAvailable;
      progress.Phase = "Доступно обновление " + verified->Version + " (загрузка " + megabytes(downloadSize) + " МБ)";
      progress.Percent = 0;
      if (!startSelf && settings.AutoCheck && settings.AutoUpdateGame && !gameRunning &&
          autoUpdateTried != verified->Version) {
        autoUpdateTried = verified->Version;
        startGameUpdate = true;
      }
    } else {
      progress.State = ProgressState::NotInstalled;
      progress.Phase = "Готово к установке (" + verified->Version + " · " + megabytes(downloadSize) + " МБ)";
      progress.Percent = 0;
    }
  }
  if (startSelf) {
    (void)startSelfUpdate();
  } else if (startGameUpdate) {
    (void)startInstallOrRepair(false);
  } else if (finishVerification) {
    verifyInBackground(verified, installDir);
  }
}

}  // namespace dv::launcher
