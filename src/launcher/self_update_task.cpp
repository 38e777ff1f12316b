// The launcher's self-update task: chooses the release, mirrors the download into the status,
// and ends the process once the new launcher has been started.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/text.h"
#include "launcher/app.h"
#include "window/window.h"

namespace dv::launcher {

using updater::ProgressState;

namespace {
// Time for the window to close before the process ends.
constexpr auto kExitDelay = std::chrono::milliseconds(250);
}  // namespace

void exitNow(int code) {
  std::fflush(nullptr);
  // Other tasks may still run; no static destructors under their feet.
  std::_Exit(code);
}

Status LauncherApp::startSelfUpdate() {
  std::shared_ptr<const updater::LauncherRelease> release;
  std::string origin, token, executable;
  Context context;
  {
    std::lock_guard lock(mu);
    if (selfUpdateCancel) return fail("обновление лаунчера уже выполняется");
    release = launcherUpdate;
    // The manifest's release is taken as it is, newer or not.
    if (!release && manifest && manifest->Launcher)
      release = std::make_shared<const updater::LauncherRelease>(*manifest->Launcher);
    if (!release) return fail("нет доступного обновления лаунчера");
    // Tried once, by whoever started it: a check does not start again what was cancelled or failed.
    selfUpdateTried = release->Version;
    origin = settings.ServerURL;
    token = settings.AuthToken;
    executable = selfUpdateExecutable;
    progress.State = ProgressState::SelfUpdating;
    progress.Phase = "Автообновление DV Rodu Vudivi до v" + release->Version + "...";
    progress.Percent = 0;
    auto [selfContext, cancel] = withCancel(Context());
    context = selfContext;
    selfUpdateCancel = cancel;
  }
  spawn([this, release, origin, token, executable, context] {
    auto onBytes = [this](int64_t done, int64_t total) {
      std::lock_guard lock(mu);
      progress.BytesDone = done;
      progress.BytesTotal = total;
      progress.Percent = total >= 1 ? static_cast<double>(done) / static_cast<double>(total) * 100 : 0;
    };
    auto applied = executable.empty()
                       ? engine->ApplySelfUpdate(context, origin, release.get(), token, onBytes)
                       : engine->applySelfUpdateAt(executable, context, origin, release.get(), token, onBytes);
    if (!applied && applied.error().isCanceled()) {
      {
        std::lock_guard lock(mu);
        selfUpdateCancel = nullptr;
        setRestingStatusLocked();
      }
      // The check that found the release stopped there: the game's manifest is still to fetch.
      startCheck();
      return;
    }
    if (!applied) {
      std::lock_guard lock(mu);
      selfUpdateCancel = nullptr;
      progress.State = ProgressState::Error;
      progress.Phase = "Ошибка самообновления";
      progress.Error = russianFirst("не удалось обновить лаунчер", applied.error().message());
      return;
    }
    {
      std::lock_guard lock(mu);
      selfUpdateCancel = nullptr;  // the new launcher is in place: nothing left to stop
    }
    closeLauncherWindow();
    std::this_thread::sleep_for(kExitDelay);
    std::function<void(int)> exit;
    {
      std::lock_guard lock(mu);
      exit = exitProcess;
    }
    exit(0);
  });
  return {};
}

}  // namespace dv::launcher
