#include "platform/mapped_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dv::platform {

namespace {
Error fileError(const char* operation, const std::string& path, int code) {
  return Error(std::string(operation) + " " + path + ": " + std::strerror(code));
}
}  // namespace

Result<MappedFile> MappedFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(fileError("open", path, errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int code = errno;
    ::close(fd);
    return fail(fileError("stat", path, code));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(Error("open " + path + ": not a regular file"));
  }
  const size_t size = static_cast<size_t>(info.st_size);
  if (size == 0) {
    ::close(fd);
    return MappedFile(nullptr, 0);
  }
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  int code = errno;
  ::close(fd);  // the mapping keeps the file
  if (data == MAP_FAILED) return fail(fileError("map", path, code));
  ::madvise(data, size, MADV_WILLNEED);
  return MappedFile(static_cast<const char*>(data), size);
}

void MappedFile::unmap() {
  if (data_) ::munmap(const_cast<char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace dv::platform
