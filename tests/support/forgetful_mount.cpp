/*
 * Runs the file system as a child process and follows it from outside: the constructor waits for
 * the mount to appear, `cut` sends a signal, `unmount` waits for the process to end, and `report`
 * reads the file it leaves behind.
 */
#include "support/forgetful_mount.h"

#include <cerrno>
#include <cstring>

namespace dv::testing {

std::optional<std::string> forgetfulMountUnavailable(const std::string& program) {
  if (program.empty() || !std::filesystem::exists(program))
    return "the forgetful file system was not built (no libfuse3-dev)";
  // Opening the device tests permission as well as presence.
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "/dev/fuse cannot be opened here (" + std::string(std::strerror(errno)) + ")";
  ::close(fd);
  return std::nullopt;
}

ForgetfulMount::ForgetfulMount(const std::string& program, const std::string& backing, const std::string& mountpoint,
                               long long cutAfter, const std::string& reportFile)
    : mountpoint_(mountpoint), report_(reportFile) {
  std::filesystem::create_directories(mountpoint);
  // A report left by an earlier run would otherwise be read as this one's.
  std::filesystem::remove(reportFile);
  std::vector<std::string> args{backing, mountpoint, "--report", reportFile};
  if (cutAfter >= 0) args.insert(args.end(), {"--cut-after", std::to_string(cutAfter)});
  process_ = std::make_unique<ChildProcess>(program, args, std::vector<std::string>{"PATH=/usr/bin:/bin"});
  // Mounted once the mount point is on a device of its own (bounded).
  struct stat parent {};
  ::stat(std::filesystem::path(mountpoint).parent_path().c_str(), &parent);
  // Waits about 5 s at most, and stops early if the process has ended, leaving `mounted_` false.
  for (int i = 0; i < 500 && !mounted_; ++i) {
    struct stat here {};
    mounted_ = ::stat(mountpoint.c_str(), &here) == 0 && here.st_dev != parent.st_dev;
    if (!mounted_) {
      if (process_->wait(std::chrono::milliseconds(10)) >= 0) break;
    }
  }
}

void ForgetfulMount::cut() {
  // The signal only sets a flag; the data is dropped and the report written at the next file
  // system call or at unmount.
  if (process_) process_->signal(SIGUSR1);
}

void ForgetfulMount::unmount() {
  if (!process_) return;
  for (int attempt = 0; attempt < 21; ++attempt) {
    ChildProcess unmounting("/bin/fusermount3", {attempt < 20 ? "-u" : "-uz", mountpoint_}, {"PATH=/usr/bin:/bin"});
    unmounting.wait(std::chrono::seconds(10));
    // Twenty tries of 50 ms make up the second of patience; the last try detaches with "-uz" and
    // waits up to 5 s.
    if (process_->wait(std::chrono::milliseconds(attempt < 20 ? 50 : 5000)) >= 0) break;
  }
  process_.reset();
  mounted_ = false;
}

ForgetfulMount::Report ForgetfulMount::report() const {
  Report result;
  std::ifstream in(report_);
  std::string steps, cut;
  // "steps=12 cut=1" gives 12 and true; an absent or incomplete report keeps steps at -1.
  if (in >> steps >> cut && steps.starts_with("steps=") && cut.starts_with("cut=")) {
    result.steps = std::stoll(steps.substr(6));
    result.cut = cut == "cut=1";
  }
  return result;
}

}  // namespace dv::testing
