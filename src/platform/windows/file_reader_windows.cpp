#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file_reader.h"
#include "platform/windows/wide.h"

namespace dv::platform {

Result<FileReader> FileReader::open(const std::string& path) {
  // The whole file is read once from start to end: let the cache manager read ahead.
  HANDLE file =
      CreateFileW(windows::widePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(windows::systemError("open", path));
  // A C runtime descriptor keeps the header free of Windows types; it owns the handle now.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(file);
    return fail(Error("open " + path + ": " + std::strerror(errno)));
  }
  return FileReader(fd, path);
}

FileReader::FileReader(FileReader&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::_close(handle_);
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileReader::~FileReader() {
  if (handle_ >= 0) ::_close(handle_);
}

Result<size_t> FileReader::read(char* buffer, size_t size) {
  int n = ::_read(handle_, buffer, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
  if (n < 0) return fail(Error("read " + path_ + ": " + std::strerror(errno)));
  return static_cast<size_t>(n);
}

}  // namespace dv::platform
