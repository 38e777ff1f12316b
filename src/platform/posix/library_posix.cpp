#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/library.h"

namespace dv::platform {

LibraryHandle loadLibraryFromBytes(std::string_view name, std::span<const unsigned char> bytes, std::string& error) {
  // An anonymous file in memory: the loader needs a file to map, and nothing on the disk can be
  // swapped in for it.
  int file = ::memfd_create(std::string(name).c_str(), MFD_CLOEXEC);
  if (file < 0) {
    error = std::string("memfd_create: ") + std::strerror(errno);
    return nullptr;
  }
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(file, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("write: ") + std::strerror(n < 0 ? errno : EIO);
      ::close(file);
      return nullptr;
    }
    done += static_cast<size_t>(n);
  }
  std::string path = "/proc/self/fd/" + std::to_string(file);
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* reason = ::dlerror();
    error = reason ? reason : "dlopen failed";
    ::close(file);
    return nullptr;
  }
  // The descriptor stays open with its library: the loader knows a library by the path it was
  // loaded from, and would take a later one given the same descriptor number for this one.
  return library;
}

void* libraryExport(LibraryHandle library, const char* name) {
  if (!library) return nullptr;
  return ::dlsym(library, name);
}

}  // namespace dv::platform
