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
inline std::optional<std::string> forgetfulMountUnavailable(const std::string& program) {
  if (program.empty() || !std::filesystem::exists(program))
    return "the forgetful file system was not built (no libfuse3-dev)";
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "/dev/fuse cannot be opened here (" + std::string(std::strerror(errno)) + ")";
  ::close(fd);
  return std::nullopt;
}

class ForgetfulMount {
 public:
  struct Report {
    long long steps = -1;  // counted steps since the mount; -1: no report
    bool cut = false;
  };

  // Mounts `backing` at `mountpoint`; cutAfter < 0: only cut() cuts.
  ForgetfulMount(const std::string& program, const std::string& backing, const std::string& mountpoint,
                 long long cutAfter, const std::string& reportFile)
      : mountpoint_(mountpoint), report_(reportFile) {
    std::filesystem::create_directories(mountpoint);
    std::filesystem::remove(reportFile);
    std::vector<std::string> args{backing, mountpoint, "--report", reportFile};
    if (cutAfter >= 0) args.insert(args.end(), {"--cut-after", std::to_string(cutAfter)});
    process_ = std::make_unique<ChildProcess>(program, args, std::vector<std::string>{"PATH=/usr/bin:/bin"});
    // Mounted once the mount point is on a device of its own (bounded).
    struct stat parent {};
    ::stat(std::filesystem::path(mountpoint).parent_path().c_str(), &parent);
    for (int i = 0; i < 500 && !mounted_; ++i) {
      struct stat here {};
      mounted_ = ::stat(mountpoint.c_str(), &here) == 0 && here.st_dev != parent.st_dev;
      if (!mounted_) {
        if (process_->wait(std::chrono::milliseconds(10)) >= 0) break;
      }
    }
  }
  ~ForgetfulMount() { unmount(); }
  ForgetfulMount(const ForgetfulMount&) = delete;
  ForgetfulMount& operator=(const ForgetfulMount&) = delete;

  bool mounted() const { return mounted_; }
  std::string errors() { return process_ ? process_->stderrText() : std::string(); }

  // The power goes: what was not flushed is gone, and every later call fails.
  void cut() {
    if (process_) process_->signal(SIGUSR1);
  }

  // Unmounts, which ends the file system's process. A program just ended may hold the mount for
  // a moment; one still busy after a second is detached.
  void unmount() {
    if (!process_) return;
    for (int attempt = 0; attempt < 21; ++attempt) {
      ChildProcess unmounting("/bin/fusermount3", {attempt < 20 ? "-u" : "-uz", mountpoint_}, {"PATH=/usr/bin:/bin"});
      unmounting.wait(std::chrono::seconds(10));
      if (process_->wait(std::chrono::milliseconds(attempt < 20 ? 50 : 5000)) >= 0) break;
    }
    process_.reset();
    mounted_ = false;
  }

  Report report() const {
    Report result;
    std::ifstream in(report_);
    std::string steps, cut;
    if (in >> steps >> cut && steps.starts_with("steps=") && cut.starts_with("cut=")) {
      result.steps = std::stoll(steps.substr(6));
      result.cut = cut == "cut=1";
    }
    return result;
  }

 private:
  std::string mountpoint_, report_;
  std::unique_ptr<ChildProcess> process_;
  bool mounted_ = false;
};

}  // namespace dv::testing
