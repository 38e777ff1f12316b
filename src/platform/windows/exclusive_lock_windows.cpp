#include <cwctype>

#include "platform/exclusive_lock.h"
#include "platform/windows/wide.h"

namespace dv::platform {

namespace {
// A named mutex exists while a holder keeps its handle: its name is made from the path's full,
// case-folded form, so every spelling of one folder names one mutex.
// The mutex's handle, or null when another holder has it.
Result<HANDLE> holdName(const std::string& path) {
  std::wstring wide = windows::toWide(path);
  std::wstring full(MAX_PATH, L'\0');
  DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length >= full.size()) {
    full.resize(length + 1);
    length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (length == 0) return fail(windows::systemError("GetFullPathName", path));
  full.resize(length);
  while (!full.empty() && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  uint64_t hash = 1469598103934665603ull;  // FNV-1a over the folded UTF-16 units
  for (wchar_t unit : full) {
    hash ^= static_cast<uint64_t>(std::towlower(unit == L'/' ? L'\\' : unit));
    hash *= 1099511628211ull;
  }
  wchar_t name[64];
  swprintf(name, 64, L"Local\\DVRoduVudivi-%016llx", static_cast<unsigned long long>(hash));
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr) return fail(windows::systemError("CreateMutex", path));
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return HANDLE{nullptr};
  }
  return mutex;
}
}  // namespace

Result<std::optional<ExclusiveLock>> ExclusiveLock::tryLockFile(const std::string& path) {
  auto held = holdName(path);
  if (!held) return fail(held.error());
  if (*held == nullptr) return std::optional<ExclusiveLock>();
  return std::optional<ExclusiveLock>(ExclusiveLock(reinterpret_cast<intptr_t>(*held)));
}

Result<std::optional<ExclusiveLock>> ExclusiveLock::tryLockFolder(const std::string& path) {
  if (GetFileAttributesW(windows::widePath(path).c_str()) == INVALID_FILE_ATTRIBUTES)
    return fail(windows::systemError("open", path));
  return tryLockFile(path);
}

ExclusiveLock& ExclusiveLock::operator=(ExclusiveLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

ExclusiveLock::~ExclusiveLock() {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace dv::platform
