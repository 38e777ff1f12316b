// An exclusive hold, across processes, for as long as the object lives: one launcher per data
// folder, one job per install folder. Taking it never waits; the system drops it when the
// process ends, however it ends, so no stale lock outlives a crash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace dv::platform {

class ExclusiveLock {
 public:
  // The hold on a lock file at `path` (made if missing; POSIX: flock on it; Windows: a named
  // mutex in the session's namespace, named after the path). Nothing when another holder has it.
  static Result<std::optional<ExclusiveLock>> tryLockFile(const std::string& path);
  // The hold on a folder itself, which must exist; nothing is written into it (POSIX: flock on
  // the folder; Windows: a named mutex named after the folder's full path).
  static Result<std::optional<ExclusiveLock>> tryLockFolder(const std::string& path);

  ExclusiveLock(ExclusiveLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  ExclusiveLock& operator=(ExclusiveLock&& other) noexcept;
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
  ~ExclusiveLock();

 private:
  static constexpr intptr_t kNone = -1;
  explicit ExclusiveLock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = kNone;
};

}  // namespace dv::platform
