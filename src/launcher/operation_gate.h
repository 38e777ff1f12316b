// The one place that decides which of the launcher's actions may run together. Every route and
// task that changes the disk or the status asks `decide` before it starts, with what runs now;
// the answer says whether it may start and what it must do or leave alone first. Pure: no lock,
// no disk, so the table is the whole story.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace dv::launcher {

// What is asked.
enum class Operation {
  Check,
  Install,
  Update,
  Repair,
  Continue,
  Pause,
  Cancel,
  Uninstall,
  CleanCache,
  FolderChange,
  SelfUpdate,      // the player's banner button
  AutoSelfUpdate,  // started by a check
  AutoGameUpdate,  // started by a check
  Play,
  BackgroundVerify,
  SignOut,
  Count
};

// What runs. The order is the order in which refusals are looked for: the first column that
// refuses gives the reason.
enum class Activity {
  SelfUpdate,      // the launcher replaces itself
  Uninstalling,    // the game is being removed
  Game,            // the game's process lives
  Job,             // an install, update or repair job
  PausedDownload,  // a paused job's bytes are staged
  Verification,    // the background verification hashes the install folder
  UninstallMode,   // the launcher was opened to uninstall
  Count
};

inline constexpr size_t kOperationCount = static_cast<size_t>(Operation::Count);
inline constexpr size_t kActivityCount = static_cast<size_t>(Activity::Count);

// What runs now, one flag per activity.
class Running {
 public:
  Running& set(Activity activity, bool on = true) {
    flags_[static_cast<size_t>(activity)] = on;
    return *this;
  }
  bool has(Activity activity) const { return flags_[static_cast<size_t>(activity)]; }

 private:
  std::array<bool, kActivityCount> flags_{};
};

// The answer. `mayStart` false with an empty reason is a quiet skip (an automatic action that
// has nothing to do now); with a reason it is a refusal the player reads.
struct Decision {
  bool mayStart = true;
  std::string reason{};
  bool stopJobFirst = false;  // stop the running job, wait for it, remove its staging
  bool keepStaging = false;   // `.dv_staging` holds a job's or a paused download's bytes
  bool keepStatus = false;    // the running activity's status stays; only the outcome is stored
  bool noHashing = false;     // the install folder is read by another: metadata only
  bool stopHashing = false;   // stop the background and check hashing first
};

Decision decide(Operation asked, const Running& running);

// The operation's name, for logs and the replay of a random run.
const char* operationName(Operation operation);

}  // namespace dv::launcher
