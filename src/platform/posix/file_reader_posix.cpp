#include "platform/file_reader.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/system_error.h"

namespace dv::platform {

Result<FileReader> FileReader::open(const std::string& path) {
  // Non-blocking, so that a pipe put where a file was expected cannot hang the open; only a
  // regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(posix::systemError("open", path, errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int code = errno;
    ::close(fd);
    return fail(posix::systemError("stat", path, code));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(Error("open " + path + ": not a regular file"));
  }
  // The whole file is read once from start to end; let the kernel read ahead generously.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return FileReader(fd, path);
}

FileReader::FileReader(FileReader&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileReader::~FileReader() {
  if (handle_ >= 0) ::close(handle_);
}

Result<size_t> FileReader::read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(handle_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(posix::systemError("read", path_, errno));
  }
}

}  // namespace dv::platform
