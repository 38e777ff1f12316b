#include "launcher/operation_gate.h"

namespace dv::launcher {

namespace {

enum class Verdict {
  Go,           // may start beside it
  Refuse,       // refused with the cell's reason
  Skip,         // quietly not started
  StopJob,      // stop the job first, then start
  KeepStaging,  // start, leaving the staged bytes
  KeepStatus,   // start; the running activity keeps the status
  NoHashing,    // start without reading the files
  StopHashing,  // stop the hashing first, then start
};

struct Cell {
  Verdict verdict = Verdict::Go;
  const char* reason = "";
};

// The player's texts, together.
constexpr const char* kJobRuns = "установка уже выполняется";
constexpr const char* kCloseGame = "сначала закройте запущенную игру DV Varer";
constexpr const char* kCloseGameShort = "сначала закройте игру";
constexpr const char* kSelfUpdating = "лаунчер обновляется — дождитесь его перезапуска";
constexpr const char* kUninstalling = "идёт удаление игры — дождитесь его окончания";
constexpr const char* kGameRuns = "игра уже запущена";
constexpr const char* kSelfUpdateRuns = "обновление лаунчера уже выполняется";
constexpr const char* kFolderDuringJob =
    "нельзя сменить папку установки во время загрузки: дождитесь её окончания или отмените её";
constexpr const char* kFolderDuringPause =
    "нельзя сменить папку установки, пока загрузка приостановлена: продолжите или отмените её";

constexpr Cell go{Verdict::Go};
constexpr Cell skip{Verdict::Skip};
constexpr Cell stopJob{Verdict::StopJob};
constexpr Cell keepStaging{Verdict::KeepStaging};
constexpr Cell keepStatus{Verdict::KeepStatus};
constexpr Cell noHashing{Verdict::NoHashing};
constexpr Cell stopHashing{Verdict::StopHashing};
constexpr Cell refuse(const char* reason) { return {Verdict::Refuse, reason}; }

using Row = std::array<Cell, kActivityCount>;

// Rows: what is asked. Columns: what runs, in the order of `Activity`:
//   SelfUpdate, Uninstalling, Game, Job, PausedDownload, Verification, UninstallMode.
// A job's own bytes are never removed under it, no two writers share the install folder, the
// game's and the self-update's status stays theirs, and uninstall mode starts nothing by itself.
constexpr std::array<Row, kOperationCount> kTable = {{
    /* Check */
    {skip, skip, keepStatus, skip, keepStatus, noHashing, go},
    /* Install */
    {refuse(kSelfUpdating), refuse(kUninstalling), refuse(kCloseGame), refuse(kJobRuns), go, stopHashing, go},
    /* Update */
    {refuse(kSelfUpdating), refuse(kUninstalling), refuse(kCloseGame), refuse(kJobRuns), go, stopHashing, go},
    /* Repair */
    {refuse(kSelfUpdating), refuse(kUninstalling), refuse(kCloseGame), refuse(kJobRuns), go, stopHashing, go},
    /* Continue */
    {refuse(kSelfUpdating), refuse(kUninstalling), refuse(kCloseGame), refuse(kJobRuns), go, stopHashing, go},
    /* Pause */
    {go, go, go, go, go, go, go},
    /* Cancel */
    {go, go, go, stopJob, go, go, go},
    /* Uninstall */
    {refuse(kSelfUpdating), refuse(kUninstalling), go, stopJob, go, stopHashing, go},
    /* CleanCache */
    {go, skip, go, keepStaging, keepStaging, go, go},
    /* FolderChange */
    {go, refuse(kUninstalling), go, refuse(kFolderDuringJob), refuse(kFolderDuringPause), stopHashing, go},
    /* SelfUpdate */
    {refuse(kSelfUpdateRuns), refuse(kUninstalling), refuse(kCloseGameShort), refuse(kJobRuns), go, go, go},
    /* AutoSelfUpdate */
    {skip, skip, skip, skip, go, go, skip},
    /* AutoGameUpdate */
    {skip, skip, skip, skip, skip, stopHashing, skip},
    /* Play */
    {refuse(kSelfUpdating), refuse(kUninstalling), refuse(kGameRuns), go, go, stopHashing, go},
    /* BackgroundVerify */
    {skip, skip, skip, skip, go, skip, go},
    /* SignOut */
    {go, go, go, go, go, go, go},
}};

constexpr std::array<const char*, kOperationCount> kOperationNames = {
    "check",       "install",          "update",           "repair",      "continue",
    "pause",       "cancel",           "uninstall",        "clean-cache", "folder-change",
    "self-update", "auto-self-update", "auto-game-update", "play",        "background-verify",
    "sign-out"};

}  // namespace

Decision decide(Operation asked, const Running& running) {
  Decision decision;
  const Row& row = kTable[static_cast<size_t>(asked)];
  for (size_t column = 0; column < kActivityCount; ++column) {
    if (!running.has(static_cast<Activity>(column))) continue;
    const Cell& cell = row[column];
    switch (cell.verdict) {
      case Verdict::Refuse:
        return {.mayStart = false, .reason = cell.reason};
      case Verdict::Skip:
        return {.mayStart = false};
      case Verdict::StopJob:
        decision.stopJobFirst = true;
        break;
      case Verdict::KeepStaging:
        decision.keepStaging = true;
        break;
      case Verdict::KeepStatus:
        decision.keepStatus = true;
        break;
      case Verdict::NoHashing:
        decision.noHashing = true;
        break;
      case Verdict::StopHashing:
        decision.stopHashing = true;
        break;
      case Verdict::Go:
        break;
    }
  }
  // What keeps the status also keeps the disk to itself.
  if (decision.keepStatus && running.has(Activity::Game)) decision.noHashing = true;
  return decision;
}

const char* operationName(Operation operation) { return kOperationNames[static_cast<size_t>(operation)]; }

}  // namespace dv::launcher
