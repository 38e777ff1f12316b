// The launcher's self-update task: chooses the release, mirrors the download into the status,
// and ends the process once the new launcher has been started.
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/text.h"
#include "launcher/app.h"
#include "launcher/error_line.h"
#include "window/window.h"

namespace dv::launcher {

namespace {
// Time for the window to close before the process ends.
constexpr auto kExitDelay = std::chrono::milliseconds(250);
}  // namespace

void exitNow(int code) {
  std::fflush(nullptr);
  // Other tasks may still run; no static destructors under their feet.
  std::_Exit(code);
}

Status LauncherApp::startSelfUpdate(bool automatic) {
  std::shared_ptr<const updater::LauncherRelease> release;
  std::string origin, token, executable;
  Context context;
  {
    MutexLock lock(mu);
    release = launcherUpdate;
    // The manifest's release is taken as it is, newer or not.
    if (!release && manifest && manifest->Launcher)
      release = std::make_shared<const updater::LauncherRelease>(*manifest->Launcher);
    if (!release) return fail("нет доступного обновления лаунчера");
    if (auto decision = askLocked(automatic ? Operation::AutoSelfUpdate : Operation::SelfUpdate); !decision.mayStart)
      return fail(decision.reason.empty() ? "обновление лаунчера сейчас не начнётся" : decision.reason);
    // Tried once, by whoever started it: a check does not start again what was cancelled or failed.
    selfUpdateTried = release->Version;
    origin = settings.ServerURL;
    token = settings.AuthToken;
    executable = selfUpdateExecutable;
    toSelfUpdatingLocked(release->Version);
    auto [selfContext, cancel] = withCancel(Context());
    context = selfContext;
    selfUpdateCancel = cancel;
  }
  std::vector<std::string> restartArgs;
  if (pagePort > 0) restartArgs = {"--port", std::to_string(pagePort)};
  spawn([this, release, origin, token, executable, context, restartArgs] {
    auto onBytes = [this](int64_t done, int64_t total) {
      MutexLock lock(mu);
      selfUpdateBytesLocked(done, total);
    };
    auto applied =
        executable.empty()
            ? engine->ApplySelfUpdate(context, origin, release.get(), token, onBytes, restartArgs)
            : engine->applySelfUpdateAt(executable, context, origin, release.get(), token, onBytes, restartArgs);
    if (!applied && applied.error().isCanceled()) {
      {
        MutexLock lock(mu);
        selfUpdateCancel = nullptr;
        toSelfUpdateCanceledLocked();
      }
      // The check that found the release stopped there: the game's manifest is still to fetch.
      startCheck();
      return;
    }
    if (!applied) {
      MutexLock lock(mu);
      selfUpdateCancel = nullptr;
      toSelfUpdateFailedLocked(errorLine("не удалось обновить лаунчер", applied.error()));
      return;
    }
    {
      MutexLock lock(mu);
      selfUpdateCancel = nullptr;  // the new launcher is in place: nothing left to stop
    }
    closeLauncherWindow();
    std::this_thread::sleep_for(kExitDelay);
    std::function<void(int)> exit;
    {
      MutexLock lock(mu);
      exit = exitProcess;
    }
    exit(0);
  });
  return {};
}

}  // namespace dv::launcher
