// The forgetful file system (forgetful_fs/) mounted for one test: over a backing folder, cut
// after a given step or on demand, and unmounted, bounded in time.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"

namespace dv::testing {

// Why the file system cannot be mounted here, or nothing when it can.
std::optional<std::string> forgetfulMountUnavailable(const std::string& program);

class ForgetfulMount {
 public:
  struct Report {
    long long steps = -1;  // counted steps since the mount; -1: no report
    bool cut = false;
  };

  // Mounts `backing` at `mountpoint`; cutAfter < 0: only cut() cuts.
  ForgetfulMount(const std::string& program, const std::string& backing, const std::string& mountpoint,
                 long long cutAfter, const std::string& reportFile);
  ~ForgetfulMount() { unmount(); }
  ForgetfulMount(const ForgetfulMount&) = delete;
  ForgetfulMount& operator=(const ForgetfulMount&) = delete;

  bool mounted() const { return mounted_; }
  std::string errors() { return process_ ? process_->stderrText() : std::string(); }

  // The power goes: what was not flushed is gone, and every later call fails.
  void cut();

  // Unmounts, which ends the file system's process. A program just ended may hold the mount for
  // a moment; one still busy after a second is detached.
  void unmount();

  Report report() const;

 private:
  std::string mountpoint_, report_;
  std::unique_ptr<ChildProcess> process_;
  bool mounted_ = false;
};

}  // namespace dv::testing
