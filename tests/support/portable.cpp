/*
 * Carries out environment, process id, temporary folder and file time calls with either the
 * Windows or the POSIX interface, chosen at compile time. Failures come back as an empty string or
 * false, except that making the unreadable link on POSIX throws.
 */
#include "support/portable.h"

namespace dv::testing {

void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());  // the C runtime's copy and the system's
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

void unsetEnv(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");  // an empty value removes the variable there
#else
  ::unsetenv(name);
#endif
}

long processId() {
#ifdef _WIN32
  return static_cast<long>(::GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

std::string makeTempDir(std::string pattern) {
#ifdef _WIN32
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = pattern;
    // Only the last six characters are replaced, so the pattern must have at least six.
    for (size_t i = name.size() - 6; i < name.size(); ++i)
      name[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
    std::error_code error;
    // A name that is already taken returns false here, and the next attempt draws another.
    if (std::filesystem::create_directory(name, error)) return name;
  }
  return {};
#else
  // mkdtemp writes the chosen name into pattern itself, which is why the parameter is a copy.
  return ::mkdtemp(pattern.data()) ? pattern : std::string();
#endif
}

bool setModifiedNs(const std::string& path, int64_t ns) {
#ifdef _WIN32
  std::wstring wide(path.begin(), path.end());  // test folders are ASCII
  // OPEN_EXISTING makes a missing file a failure instead of creating it.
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
  // UTIME_OMIT leaves the access time alone. For 1,500,000,000 ns the second entry is 1 s and
  // 500,000,000 ns.
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
}

UnreadableFile::UnreadableFile(const std::string& path) {
#ifdef _WIN32
  std::wstring wide(path.begin(), path.end());  // test folders are ASCII
  // Share mode 0 makes later opens fail until the handle closes; CREATE_ALWAYS empties a file
  // already there.
  handle_ = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
#else
  std::filesystem::create_symlink("/proc/self/mem", path);
#endif
}

// The Windows build's body closes the handle.
// NOLINTNEXTLINE(modernize-use-equals-default)
UnreadableFile::~UnreadableFile() {
#ifdef _WIN32
  if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
#endif
}

}  // namespace dv::testing
