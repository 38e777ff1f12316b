/*
 * Takes an exclusive flock on a file or a folder without waiting and holds it until the descriptor
 * is closed. Callers get an error, an empty optional when another holder has the lock, or the lock
 * itself. The lock belongs to the open file rather than the process, so a second try within the
 * same process is refused too.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/exclusive_lock.h"
#include "platform/posix/system_error.h"

namespace dv::platform {

namespace {
// The descriptor holding the lock, or -1 when another holder has it.
Result<int> lockOpened(int fd, const std::string& path) {
  if (fd < 0) return fail(posix::systemError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  // Saved first, since close may change errno.
  int code = errno;
  ::close(fd);
  if (code == EWOULDBLOCK) return -1;
  return fail(posix::systemError("flock", path, code));
}
}  // namespace

Result<std::optional<ExclusiveLock>> ExclusiveLock::tryLockFile(const std::string& path) {
  auto fd = lockOpened(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600), path);
  if (!fd) return fail(fd.error());
  if (*fd < 0) return std::optional<ExclusiveLock>();
  return std::optional<ExclusiveLock>(ExclusiveLock(*fd));
}

Result<std::optional<ExclusiveLock>> ExclusiveLock::tryLockFolder(const std::string& path) {
  auto fd = lockOpened(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), path);
  if (!fd) return fail(fd.error());
  if (*fd < 0) return std::optional<ExclusiveLock>();
  return std::optional<ExclusiveLock>(ExclusiveLock(*fd));
}

ExclusiveLock& ExclusiveLock::operator=(ExclusiveLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    // Without this the moved-from object's destructor would close the descriptor and release the
    // lock now held here.
    other.handle_ = kNone;
  }
  return *this;
}

ExclusiveLock::~ExclusiveLock() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

}  // namespace dv::platform
