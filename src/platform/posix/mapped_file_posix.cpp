#include "platform/mapped_file.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/system_error.h"

namespace dv::platform {

Result<MappedFile> MappedFile::openReadOnly(const std::string& path) {
  MappedFile file;
  file.path_ = path;
  // Non-blocking for the same reason as the file reader: a pipe in the file's place must not
  // hang the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(posix::systemError("open", path, errno));
  file.handle_ = fd;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(posix::systemError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return fail(Error("open " + path + ": not a regular file"));
  file.size_ = static_cast<size_t>(info.st_size);
  if (file.size_ == 0) return file;
  void* view = ::mmap(nullptr, file.size_, PROT_READ, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return fail(posix::systemError("mmap", path, errno));
  file.data_ = static_cast<unsigned char*>(view);
  // Patching reads the old file roughly from start to end.
  ::posix_madvise(view, file.size_, POSIX_MADV_SEQUENTIAL);
  return file;
}

Result<MappedFile> MappedFile::createWritable(const std::string& path, int64_t size) {
  if (size < 0) return fail(Error("open " + path + ": negative size"));
  MappedFile file;
  file.path_ = path;
  file.writable_ = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(posix::systemError("open", path, errno));
  file.handle_ = fd;
  file.size_ = static_cast<size_t>(size);
  if (size == 0) return file;
  // Without the blocks reserved, a full disk would surface as a fault while writing through
  // the mapping; here it is an ordinary error.
  if (int code = ::posix_fallocate(fd, 0, size); code != 0) return fail(posix::systemError("allocate", path, code));
  void* view = ::mmap(nullptr, file.size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return fail(posix::systemError("mmap", path, errno));
  file.data_ = static_cast<unsigned char*>(view);
  return file;
}

void MappedFile::release() noexcept {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Status MappedFile::close() {
  int code = 0;
  // The pages are the file cache already; nothing has to be copied back. munmap and close can
  // still report a write-back failure, which must not pass as a finished file.
  if (data_ && ::munmap(data_, size_) != 0) code = errno;
  data_ = nullptr;
  if (handle_ >= 0 && ::close(static_cast<int>(handle_)) != 0 && code == 0) code = errno;
  handle_ = -1;
  if (code != 0 && writable_) return fail(posix::systemError("close", path_, code));
  return {};
}

}  // namespace dv::platform
