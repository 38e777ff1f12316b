// The few process-level calls the tests make, on POSIX and on Windows alike.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <process.h>
#include <stdlib.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace dv::testing {

// Sets the variable for this process and the programs it starts.
inline void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());  // the C runtime's copy and the system's
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unsetEnv(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");  // an empty value removes the variable there
#else
  ::unsetenv(name);
#endif
}

inline long processId() {
#ifdef _WIN32
  return static_cast<long>(::GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

// A new folder from a pattern ending in "XXXXXX"; empty when none could be made.
inline std::string makeTempDir(std::string pattern) {
#ifdef _WIN32
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = pattern;
    for (size_t i = name.size() - 6; i < name.size(); ++i)
      name[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
    std::error_code error;
    if (std::filesystem::create_directory(name, error)) return name;
  }
  return {};
#else
  return ::mkdtemp(pattern.data()) ? pattern : std::string();
#endif
}

// Sets the file's modification time to `ns` nanoseconds after 1970, as finely as the system
// keeps it (100 ns steps on Windows), and nothing else but the change time that any such
// change moves. False on failure.
inline bool setModifiedNs(const std::string& path, int64_t ns) {
#ifdef _WIN32
  std::wstring wide(path.begin(), path.end());  // test folders are ASCII
  HANDLE file = ::CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // File times count 100 ns steps from 1601.
  const int64_t ticks = ns / 100 + 116444736000000000LL;
  FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  bool set = ::SetFileTime(file, nullptr, nullptr, &time) != 0;
  ::CloseHandle(file);
  return set;
#else
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
}

// Makes `path` a file that cannot be read while this object lives. Linux: a link to the
// process's memory, which opens but fails every read at offset 0. Windows: a file held open
// without sharing, so that opening it fails.
class UnreadableFile {
 public:
  explicit UnreadableFile(const std::string& path) {
#ifdef _WIN32
    std::wstring wide(path.begin(), path.end());  // test folders are ASCII
    handle_ = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
#else
    std::filesystem::create_symlink("/proc/self/mem", path);
#endif
  }
  // The Windows build's body closes the handle.
  // NOLINTNEXTLINE(modernize-use-equals-default)
  ~UnreadableFile() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
#endif
  }
  UnreadableFile(const UnreadableFile&) = delete;
  UnreadableFile& operator=(const UnreadableFile&) = delete;

 private:
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#endif
};

}  // namespace dv::testing
