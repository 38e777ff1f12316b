/*
 * Reads and writes a regular file at explicit offsets through one descriptor. Both ways of opening
 * go through openRegular, which turns away anything but a regular file. The transfers then loop
 * until the range is done, so a short count from the system does not reach the caller as such.
 * Each call carries its own offset, so the descriptor's file position plays no part.
 */
#include "platform/block_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/system_error.h"

namespace dv::platform {

namespace {
// O_NOFOLLOW refuses a symbolic link as the last part of the path; links among the folders before
// it are still followed. The mode 0644 counts only when `flags` holds O_CREAT.
Result<int> openRegular(const std::string& path, int flags) {
  // Non-blocking, so that a pipe in the file's place cannot hang the open.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(posix::systemError("open", path, errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(Error("open " + path + ": not a regular file"));
  }
  return fd;
}
}  // namespace

Result<BlockFile> BlockFile::openExisting(const std::string& path) {
  auto fd = openRegular(path, O_RDWR);
  if (!fd) return fail(fd.error());
  return BlockFile(*fd, path);
}

Result<BlockFile> BlockFile::create(const std::string& path, int64_t size) {
  auto fd = openRegular(path, O_RDWR | O_CREAT | O_TRUNC);
  if (!fd) return fail(fd.error());
  BlockFile file(*fd, path);
  // O_TRUNC has emptied the file, so growing it here makes all `size` bytes read as zero until
  // they are written.
  if (auto resized = file.resize(size); !resized) return fail(resized.error());
  return file;
}

Result<int64_t> BlockFile::size() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) return fail(posix::systemError("stat", path_, errno));
  return static_cast<int64_t>(info.st_size);
}

Status BlockFile::resize(int64_t size) {
  if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) != 0)
    return fail(posix::systemError("truncate", path_, errno));
  return {};
}

// A count below `size` means the file ended: 100 bytes asked at offset 950 of a 1000-byte file
// give 50, then 0, and 50 is returned.
Result<size_t> BlockFile::readAt(int64_t offset, char* buffer, size_t size) const {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(static_cast<int>(handle_), buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(posix::systemError("read", path_, errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Status BlockFile::writeAt(int64_t offset, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(static_cast<int>(handle_), data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so it is reported as a full disk rather than tried again
    // without end.
    if (n <= 0) return fail(posix::systemError("write", path_, n < 0 ? errno : ENOSPC));
    done += static_cast<size_t>(n);
  }
  return {};
}

Status BlockFile::flush() {
  if (::fsync(static_cast<int>(handle_)) != 0) return fail(posix::systemError("fsync", path_, errno));
  return {};
}

void BlockFile::closeQuietly() noexcept {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace dv::platform
