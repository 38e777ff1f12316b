// Start-up: options, the early modes, the application object, the local server, the
// background checks, then the window on this thread until it closes.
#include <cstdio>
#include <thread>
#include <vector>

#include "core/log.h"
#include "launcher/app.h"
#include "launcher/local_api.h"
#include "launcher/options.h"
#include "launcher/single_instance.h"
#include "launcher/uninstall_handover.h"
#include "window/window.h"
#include "platform/system.h"
#include "updater/self_update.h"

using namespace dv;
using namespace dv::launcher;
using dv::updater::ProgressState;

namespace {

constexpr auto kCheckInterval = std::chrono::seconds(300);
constexpr auto kShutdownGrace = std::chrono::milliseconds(2000);
// How long a launcher started by a self-update waits for its predecessor's port.
constexpr int kTakeOverTries = 50;
constexpr auto kTakeOverPause = std::chrono::milliseconds(100);
// The launcher a self-update replaces ends within a moment of starting its successor.
constexpr auto kPreviousLauncherEnds = std::chrono::milliseconds(10000);
// A running launcher answers a handover at once.
constexpr auto kHandOverLimit = std::chrono::seconds(5);

void periodicChecks(std::shared_ptr<LauncherApp> app) {
  while (true) {
    std::this_thread::sleep_for(kCheckInterval);
    bool run;
    {
      MutexLock lock(app->mu);
      run = app->settingsLocked().AutoCheck && !app->gameRunningLocked() &&
            app->progressLocked().State != ProgressState::Downloading &&
            app->progressLocked().State != ProgressState::SelfUpdating;
    }
    if (run) app->checkAll();  // on this task, so ticks due meanwhile are not queued
  }
}

// A launcher that a self-update started takes over its predecessor's port, so that a page open
// in a browser reconnects by itself. The predecessor may still be ending, so the bind is retried
// for a few seconds; after that the system picks a port, as the restart is no place to give up.
Result<int> listenForPage(LocalServer& server, const Options& options) {
  auto port = server.listen(options.port);
  if (port || !options.cleanupOld || options.port == 0) return port;
  for (int attempt = 0; attempt < kTakeOverTries && !port; ++attempt) {
    std::this_thread::sleep_for(kTakeOverPause);
    port = server.listen(options.port);
  }
  return port ? port : server.listen(0);
}

}  // namespace

// An exception nothing caught is a bug: the crash report it ends with is wanted, not a quiet exit.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  // The window's own process is this program started again: it runs nothing of the launcher's.
  if (auto windowStatus = runWindowProcessIfAsked(argc, argv)) return *windowStatus;
  platform::blockTerminationSignals();
  std::vector<std::string> args = platform::programArguments(argc, argv);
  auto parsed = parseOptions(argc > 0 ? argv[0] : "dvlauncher", args);
  if (parsed.exitCode >= 0) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exitCode;
  }
  const Options& options = parsed.options;

  if (options.cleanupOld) updater::CleanupOldSelf();

  const std::string dataDir = launcherDataDir();
  if (options.uninstall && options.quiet) return runQuietUninstall(dataDir, options.installDir);

  // One launcher per player: a second start hands its request to the first and ends. Should
  // the first not answer, this one runs rather than leave the player without a window.
  (void)platform::makeDirs(dataDir, 0755);
  auto instance = takeInstance(dataDir, options.cleanupOld ? kPreviousLauncherEnds : std::chrono::milliseconds(0));
  if (instance.another) {
    Json request = {{"uninstall", options.uninstall}};
    if (askRunningLauncher(dataDir, "/api/activate", request.dump(), kHandOverLimit)) return 0;
  }

  auto app = newLauncherApp(options.installDir, options.uninstall);

  LocalServer server(buildHandler(app));
  auto port = listenForPage(server, options);
  if (!port) fatal(port.error().message());
  std::string pageAddress = server.pageAddress();
  app->pagePort = *port;
  if (instance.hold) publishInstancePort(dataDir, *port);

  app->startCheck();
  std::thread(periodicChecks, app).detach();
  server.serveInBackground();

  // The page address for anyone who wants the same page in a browser.
  std::fprintf(stdout, "%s\n", pageAddress.c_str());
  std::fflush(stdout);

  // A termination request counts as the window closing.
  platform::watchTerminationSignals([] { closeLauncherWindow(); });

  std::string webviewData = platform::joinPath(app->dataDir, "webview2");
  enableDPIAwareness();
  if (!runLauncherWindow(pageAddress, webviewData, false)) fatal("Не удалось открыть окно DV Rodu Vudivi (WebView2).");

  server.shutdown(kShutdownGrace);
  std::fflush(nullptr);
  std::_Exit(0);  // background tasks are not waited for
}
