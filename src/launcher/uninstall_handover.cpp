#include "launcher/uninstall_handover.h"

#include <cstdio>

#include "core/json.h"
#include "core/path_rules.h"
#include "core/text.h"
#include "launcher/app.h"
#include "launcher/local_api.h"
#include "launcher/single_instance.h"
#include "platform/system.h"
#include "updater/install_folder.h"
#include "wininstall/wininstall.h"

namespace dv::launcher {

namespace {

constexpr const char* kRoute = "/api/quiet-uninstall";
// A running launcher takes the request at once, or within a few seconds while it starts.
constexpr auto kReachLimit = std::chrono::seconds(5);
// Its removal stops a job and the hashing (up to 10 s each), the game (3 s) and waits a moment
// for files just let go (3 s); the rest is margin for a busy machine.
constexpr auto kRemovalLimit = std::chrono::seconds(45);
// An older launcher only knows how to stop its job.
constexpr auto kStopJobLimit = std::chrono::seconds(15);

int failed(const std::string& reason) {
  std::fprintf(stderr, "%s\n", reason.c_str());
  return 1;
}

// The Russian reason a launcher's error answer carries, else `fallback`.
std::string reasonIn(const std::string& body, const std::string& fallback) {
  auto parsed = parseJson(body);
  if (parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string())
    return (*parsed)["error"].get<std::string>();
  return fallback;
}

}  // namespace

int runQuietUninstall(const std::string& dataDir, const std::string& installDir) {
  const std::string folder = installDir.empty() ? wininstall::DefaultInstallDir() : installDir;
  // Without a data folder no launcher runs, and none is made. A relative folder would name
  // another place in the running launcher, whose working folder is its own.
  if (platform::pathExists(dataDir) && takeInstance(dataDir, std::chrono::milliseconds(0)).another) {
    if (isAbsoluteLocalPath(folder)) {
      Json request = {{"installDir", folder}};
      auto reply = callRunningLauncher(dataDir, kRoute, request.dump(), kReachLimit, kRemovalLimit);
      using Outcome = LauncherReply::Outcome;
      if (reply.outcome == Outcome::Silent)
        return failed(
            "запущенный DV Rodu Vudivi не ответил на запрос удаления игры вовремя: закройте его и "
            "повторите удаление");
      // 404: a launcher from before the handover, which only stops its job for us.
      if (reply.outcome == Outcome::Answered && reply.status != 404) {
        if (reply.status == 200) return 0;
        return failed(reasonIn(reply.body, "не удалось удалить DV Varer: ответ " + std::to_string(reply.status)));
      }
    }
    // Whatever removes here, the launcher stops its job first, so no file is written again
    // behind the removal.
    (void)askRunningLauncher(dataDir, "/api/cancel", "{}", kStopJobLimit);
  }
  auto removed = wininstall::UninstallGame(folder, true);
  return removed ? 0 : failed(removed.error().message());
}

void quietUninstallRoute(LauncherApp& app, const httplib::Request& request, httplib::Response& response) {
  std::string folder;
  auto decoded =
      decodeJsonDocument(request.body, folder, "main.quietUninstallRequest", [](const Json& object, std::string& out) {
        JsonFields fields(object, "quietUninstallRequest");
        fields.str("installDir", out);
        return fields.status();
      });
  if (!decoded) return writeError(response, 400, russianFirst("неверный запрос удаления", decoded.error().message()));
  // The process that asks has its own working folder: only a full path names the same place.
  if (auto choice = updater::CheckInstallFolderChoice(folder); !choice)
    return writeError(response, 400, choice.error().message());
  // The entry's quiet uninstall keeps the player's profile.
  uninstallAndAnswer(app, true, folder, response);
}

void uninstallAndAnswer(LauncherApp& app, bool keepProfile, const std::string& installDir,
                        httplib::Response& response) {
  bool refused = false;
  auto uninstalled = app.uninstallGame(keepProfile, refused, installDir);
  if (!uninstalled && refused) return writeError(response, 400, uninstalled.error().message());
  // What went is gone either way, so the page learns the folder's state from a new check.
  app.startCheck();
  if (!uninstalled) return writeError(response, 500, uninstalled.error().message());
  writeOK(response);
}

}  // namespace dv::launcher
