#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/fs_path.h"
#include "platform/disk_steps.h"
#include "platform/path_shape.h"
#include "platform/posix/system_error.h"
#include "platform/system.h"

namespace dv::platform {

std::vector<std::string> programArguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

std::string getEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::optional<std::string> homeDir() {
  std::string home = getEnv("HOME");
  if (home.empty()) return std::nullopt;
  return home;
}

std::string executablePath() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

std::string workingDir() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  return error ? std::string(".") : utf8Text(path);
}

Status makeDirs(const std::string& path, unsigned mode) {
  std::error_code error;
  if (std::filesystem::is_directory(utf8Path(path), error)) return {};
  for (const auto& folder : foldersToCreate(PathStyle::Posix, path)) {
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return fail(posix::systemError("mkdir", folder, errno));
  }
  if (!std::filesystem::is_directory(utf8Path(path), error)) return fail(posix::systemError("mkdir", path, ENOTDIR));
  return {};
}

Result<std::string> readFile(const std::string& path, size_t limit) {
  // Non-blocking, and only a regular file is read: a named pipe put where a settings or state
  // file belongs would otherwise hang the reader (and whoever waits for it).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(posix::systemError("open", path, errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    int code = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return fail(posix::systemError("open", path, code));
  }
  std::string out;
  char buffer[64 * 1024];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return fail(posix::systemError("read", path, code));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::FILE* openStream(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
}

bool pathExists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

namespace {

// fsync on an open descriptor, unless the observer skips it.
int syncDescriptor(int fd, DiskStep step, const std::string& path) {
  if (!noteDiskStep(step, path)) return 0;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

std::expected<void, ReplaceError> replaceFile(const std::string& path, std::string_view data, unsigned mode) {
  std::string temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(ReplaceError{ReplaceStep::Write, posix::systemError("open", temporary, errno)});
  ::fchmod(fd, mode);  // an older .tmp keeps its mode otherwise
  (void)noteDiskStep(DiskStep::Write, temporary);
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return std::unexpected(ReplaceError{ReplaceStep::Write, posix::systemError("write", temporary, code)});
    }
    written += static_cast<size_t>(n);
  }
  // Without the flush the file system may commit the rename before the data, and a power cut
  // then leaves an empty or zero-filled file under the real name.
  if (int code = syncDescriptor(fd, DiskStep::FlushFile, temporary); code != 0) {
    ::close(fd);
    return std::unexpected(ReplaceError{ReplaceStep::Write, posix::systemError("fsync", temporary, code)});
  }
  if (::close(fd) != 0)
    return std::unexpected(ReplaceError{ReplaceStep::Write, posix::systemError("close", temporary, errno)});
  (void)noteDiskStep(DiskStep::Rename, temporary, path);
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return std::unexpected(ReplaceError{ReplaceStep::Rename, posix::systemError("rename", temporary, errno)});
  if (auto flushed = flushFolder(parentDir(path)); !flushed)
    return std::unexpected(ReplaceError{ReplaceStep::Rename, flushed.error()});
  return {};
}

void reserveSpace(std::FILE* file, int64_t size) {
  if (size > 0) (void)::fallocate(::fileno(file), FALLOC_FL_KEEP_SIZE, 0, size);
}

namespace {

// Starts write-backs on a thread of its own: sync_file_range returns at once only while the
// disk's queue has room, and behind a busy disk it would hold the download up for as long as a
// flush. A hint that finds many waiting is dropped: the flush that follows writes the data
// anyway, and hints only help while the disk keeps up.
class WriteBackStarter {
 public:
  static WriteBackStarter& instance() {
    // Never destroyed: its thread may still wait for work when the process exits.
    static auto* starter = new WriteBackStarter;
    return *starter;
  }

  // Takes the descriptor over.
  void add(int fd, int64_t offset, int64_t length) {
    {
      std::lock_guard lock(mutex_);
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
      if (queue_.size() < kMaxWaiting) {
        queue_.push_back({fd, offset, length});
        fd = -1;
      }
    }
    if (fd >= 0) ::close(fd);
    wake_.notify_one();
  }

 private:
  struct Range {
    int fd;
    int64_t offset, length;
  };
  static constexpr size_t kMaxWaiting = 16;

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Range range = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (void)::sync_file_range(range.fd, range.offset, range.length, SYNC_FILE_RANGE_WRITE);
      ::close(range.fd);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Range> queue_;
  bool started_ = false;
};

}  // namespace

void startWriteBack(std::FILE* file, const std::string& path, int64_t offset, int64_t length) {
  if (std::fflush(file) != 0 || !noteDiskStep(DiskStep::StartWriteBack, path)) return;
  // A descriptor of its own, read-only: the writer may close its stream meanwhile, and a file
  // still open for writing could not be run (the downloaded game or launcher).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) WriteBackStarter::instance().add(fd, offset, length);
}

Status flushFile(const std::string& path) {
  // Linux flushes through a descriptor opened for reading as well; opening for writing would
  // fail on a read-only file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(posix::systemError("open", path, errno));
  int code = syncDescriptor(fd, DiskStep::FlushFile, path);
  ::close(fd);
  if (code != 0) return fail(posix::systemError("fsync", path, code));
  return {};
}

Status flushFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(posix::systemError("open", path, errno));
  int code = syncDescriptor(fd, DiskStep::FlushFolder, path);
  ::close(fd);
  // Some file systems (network ones among them) cannot flush a folder and say so.
  if (code != 0 && code != EINVAL && code != ENOTSUP) return fail(posix::systemError("fsync", path, code));
  return {};
}

FileInfo fileInfo(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  if (S_ISREG(info.st_mode)) return {FileType::Regular, static_cast<int64_t>(info.st_size)};
  return {S_ISDIR(info.st_mode) ? FileType::Folder : FileType::Other, 0};
}

std::optional<FileStamp> fileStamp(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto ns = [](const timespec& time) { return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; };
  return FileStamp{static_cast<int64_t>(info.st_size), ns(info.st_mtim), static_cast<uint64_t>(info.st_dev),
                   static_cast<uint64_t>(info.st_ino), ns(info.st_ctim)};
}

void useBackgroundPriority() {
  // Both apply to the calling thread alone: Linux keeps nice and I/O class per thread.
  const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, thread, 19);
#ifdef SYS_ioprio_set
  constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
  (void)::syscall(SYS_ioprio_set, kWhoProcess, static_cast<int>(thread), kClassIdle << kClassShift);
#endif
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {
  }, second{};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

bool renameReplacesRunningPrograms() { return true; }

Status renamePath(const std::string& from, const std::string& to) {
  (void)noteDiskStep(DiskStep::Rename, from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(posix::systemError("rename", from + " " + to, errno));
  return {};
}

namespace {
Refusal refusalOf(int code) {
  switch (code) {
    case EBUSY:
    case ETXTBSY:
      return Refusal::InUse;
    case EACCES:
    case EPERM:
    case EROFS:
      return Refusal::Denied;
    default:
      return Refusal::Other;
  }
}
}  // namespace

std::expected<void, RemoveRefused> removeSayingWhy(const std::string& path, bool withContent) {
  int code = 0;
  if (withContent) {
    // The library's walk looks at each entry without following it, so a link goes as a link.
    std::error_code error;
    std::filesystem::remove_all(utf8Path(path), error);
    code = error.value();
  } else if (::remove(path.c_str()) != 0 && errno != ENOENT) {
    code = errno;
  }
  if (code == 0) return {};
  return std::unexpected(RemoveRefused{posix::systemError("remove", path, code), refusalOf(code)});
}

Status removeEmptyFolder(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return fail(posix::systemError("remove", path, errno));
  return {};
}

Result<uint64_t> freeBytesAt(const std::string& path) {
  struct statvfs info;
  if (::statvfs(path.c_str(), &info) != 0) return fail(posix::systemError("statvfs", path, errno));
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

void blockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that closes its connection must not kill the process.
  ::signal(SIGPIPE, SIG_IGN);
}

namespace {
int terminationPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  int saved = errno;
  char byte = 1;
  (void)!::write(terminationPipe[1], &byte, 1);
  errno = saved;
}
}  // namespace

// The signals arrive through a handler and a pipe rather than sigwait alone: libraries may start
// threads that unblock every signal (the browser engine does), and the default action on such
// a thread would end the process without the window being closed.
void watchTerminationSignals(std::function<void()> handler) {
  if (::pipe2(terminationPipe, O_CLOEXEC) != 0) return;
  ::fcntl(terminationPipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  std::thread([handler = std::move(handler), readEnd = terminationPipe[0]] {
    // This thread takes the signals that no other thread accepts.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    char byte;
    while (true) {
      ssize_t count = ::read(readEnd, &byte, 1);
      if (count == 1)
        handler();
      else if (count < 0 && errno == EINTR)
        continue;
      else
        return;
    }
  }).detach();
}

}  // namespace dv::platform
