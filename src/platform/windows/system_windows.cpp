#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/disk_steps.h"
#include "platform/path_shape.h"
#include "platform/system.h"
#include "platform/windows/wide.h"

#include <shellapi.h>  // after windows.h

namespace dv::platform {

using windows::fromWide;
using windows::Handle;
using windows::systemError;
using windows::toWide;
using windows::widePath;

std::vector<std::string> programArguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return args;
  for (int i = 1; i < count; ++i) args.push_back(fromWide(wide[i]));
  LocalFree(wide);
  return args;
}

std::string getEnv(const char* name) {
  std::wstring wideName = toWide(name);
  DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
  value.resize(size);
  return fromWide(value);
}

std::optional<std::string> homeDir() {
  std::string home = getEnv("USERPROFILE");
  if (home.empty()) return std::nullopt;
  return home;
}

std::string executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      if (buffer.starts_with(L"\\\\?\\")) buffer.erase(0, 4);
      return fromWide(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string workingDir() {
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return ".";
  std::wstring buffer(size, L'\0');
  size = GetCurrentDirectoryW(size, buffer.data());
  buffer.resize(size);
  return fromWide(buffer);
}

Status makeDirs(const std::string& path, unsigned) {
  DWORD attributes = GetFileAttributesW(widePath(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
  // Access is denied on folders a user may pass through but not create in (C:\Users): the
  // walk goes on, and only the last refusal, if the folder is still missing, is the reason.
  DWORD refused = ERROR_DIRECTORY;
  for (const auto& folder : foldersToCreate(PathStyle::Windows, path)) {
    if (CreateDirectoryW(widePath(folder).c_str(), nullptr)) continue;
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED)
      refused = code;
    else if (code != ERROR_ALREADY_EXISTS)
      return fail(systemError("mkdir", folder, code));
  }
  attributes = GetFileAttributesW(widePath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return fail(systemError("mkdir", path, refused));
  return {};
}

Result<std::string> readFile(const std::string& path, size_t limit) {
  Handle file(CreateFileW(widePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(systemError("open", path));
  std::string out;
  std::vector<char> buffer(64 * 1024);
  while (out.size() < limit) {
    DWORD want = static_cast<DWORD>(std::min(buffer.size(), limit - out.size()));
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer.data(), want, &got, nullptr)) return fail(systemError("read", path));
    if (got == 0) break;
    out.append(buffer.data(), got);
  }
  return out;
}

std::FILE* openStream(const std::string& path, const char* mode) {
  // "N": the handle is not inherited, so a program started meanwhile cannot hold the file open.
  return _wfopen(widePath(path).c_str(), toWide(std::string(mode) + "N").c_str());
}

bool pathExists(const std::string& path) {
  return GetFileAttributesW(widePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::expected<void, ReplaceError> replaceFile(const std::string& path, std::string_view data, unsigned) {
  std::string temporary = path + ".tmp";
  std::wstring wideTemporary = widePath(temporary);
  {
    Handle file(
        CreateFileW(wideTemporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return std::unexpected(ReplaceError{ReplaceStep::Write, systemError("open", temporary)});
    (void)noteDiskStep(DiskStep::Write, temporary);
    size_t written = 0;
    while (written < data.size()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - written, 1u << 30));
      DWORD done = 0;
      if (!WriteFile(file.get(), data.data() + written, chunk, &done, nullptr))
        return std::unexpected(ReplaceError{ReplaceStep::Write, systemError("write", temporary)});
      written += done;
    }
    // MOVEFILE_WRITE_THROUGH below makes the rename last, not the data: without this flush a
    // power cut can leave the new name on a file of zeros.
    if (noteDiskStep(DiskStep::FlushFile, temporary) && !FlushFileBuffers(file.get()))
      return std::unexpected(ReplaceError{ReplaceStep::Write, systemError("flush", temporary)});
  }
  // MoveFileExW replaces the target in one step; the previous file stays on failure.
  (void)noteDiskStep(DiskStep::Rename, temporary, path);
  if (!MoveFileExW(wideTemporary.c_str(), widePath(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(ReplaceError{ReplaceStep::Rename, systemError("rename", temporary)});
  return {};
}

void reserveSpace(std::FILE*, int64_t) {}

void startWriteBack(std::FILE* file, const std::string& path, int64_t, int64_t) {
  std::fflush(file);
  (void)noteDiskStep(DiskStep::StartWriteBack, path);
}

Status flushFile(const std::string& path) {
  // Any handle with write access flushes the file's cached data, whoever wrote it.
  Handle file(CreateFileW(widePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(systemError("open", path));
  if (noteDiskStep(DiskStep::FlushFile, path) && !FlushFileBuffers(file.get())) return fail(systemError("flush", path));
  return {};
}

// Every rename here is written through (MOVEFILE_WRITE_THROUGH), so a folder holds nothing
// left to flush once the rename has returned.
Status flushFolder(const std::string& path) {
  (void)noteDiskStep(DiskStep::FlushFolder, path);
  return {};
}

FileInfo fileInfo(const std::string& path) {
  // Attributes alone need no access to the content, so a file the game holds open is read too.
  Handle file(CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return {};
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return {FileType::Other, 0};  // a device name such as NUL
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return {};
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return {FileType::Folder, 0};
  return {FileType::Regular, static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow)};
}

std::optional<FileStamp> fileStamp(const std::string& path) {
  Handle file(CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid() || GetFileType(file.get()) != FILE_TYPE_DISK) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO times{};
  if (!GetFileInformationByHandle(file.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      !GetFileInformationByHandleEx(file.get(), FileBasicInfo, &times, sizeof times))
    return std::nullopt;
  // File times count 100 ns steps from 1601; the stamp counts nanoseconds from 1970, as here
  // the product of the two would not fit.
  constexpr int64_t kTicksTo1970 = 116444736000000000;
  auto nanoseconds = [&](const LARGE_INTEGER& time) { return (time.QuadPart - kTicksTo1970) * 100; };
  return FileStamp{static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow),
                   nanoseconds(times.LastWriteTime), info.dwVolumeSerialNumber,
                   (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, nanoseconds(times.ChangeTime)};
}

void useBackgroundPriority() {
  // The background mode lowers the thread's disk and memory priority along with its CPU priority.
  (void)SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
}

namespace {
// The file's volume and number; false when it cannot be opened.
bool fileNumber(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  Handle file(CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file.valid() && GetFileInformationByHandle(file.get(), &info);
}
}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION first{}, second{};
  return fileNumber(a, first) && fileNumber(b, second) && first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

bool renameReplacesRunningPrograms() { return false; }

Status renamePath(const std::string& from, const std::string& to) {
  // Written through: there is no folder flush on Windows, and the installed state and the
  // launcher's own swap rely on a finished rename lasting.
  (void)noteDiskStep(DiskStep::Rename, from, to);
  if (!MoveFileExW(widePath(from).c_str(), widePath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(systemError("rename", from + " " + to));
  return {};
}

namespace {

bool isMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

Refusal refusalOf(DWORD code) {
  switch (code) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return Refusal::InUse;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return Refusal::Denied;
    default:
      return Refusal::Other;
  }
}

using Removal = std::expected<void, RemoveRefused>;

std::unexpected<RemoveRefused> refused(const std::string& path, DWORD code) {
  return std::unexpected(RemoveRefused{systemError("remove", path, code), refusalOf(code)});
}

// Removes one entry known by its attributes. A link (a symbolic link or a junction, both
// reparse points) goes as itself; a real folder is emptied first when `withContent` is set.
// The read-only attribute, which keeps a file from being deleted, is cleared first; a link's
// is left alone, since setting attributes through it could reach its target.
Removal removeEntry(const std::string& path, DWORD attributes, bool withContent) {
  const std::wstring wide = widePath(path);
  const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
  const bool link = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
  if ((attributes & FILE_ATTRIBUTE_READONLY) && !link)
    SetFileAttributesW(wide.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  Removal first;
  if (folder && !link && withContent) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW(widePath(joinPath(path, "*")).c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        std::wstring_view name(found.cFileName);
        if (name == L"." || name == L"..") continue;
        auto removed = removeEntry(joinPath(path, fromWide(name)), found.dwFileAttributes, true);
        if (!removed && first) first = removed;
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
  }
  if (!(folder ? RemoveDirectoryW(wide.c_str()) : DeleteFileW(wide.c_str()))) {
    DWORD code = GetLastError();
    if (!isMissing(code) && first) first = refused(path, code);
  }
  return first;
}

}  // namespace

std::expected<void, RemoveRefused> removeSayingWhy(const std::string& path, bool withContent) {
  DWORD attributes = GetFileAttributesW(widePath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (isMissing(code)) return {};
    return refused(path, code);
  }
  return removeEntry(path, attributes, withContent);
}

Status removeEmptyFolder(const std::string& path) {
  DWORD attributes = GetFileAttributesW(widePath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(systemError("remove", path));
  // RemoveDirectoryW would take a link to a folder away whatever the folder holds.
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return fail(systemError("remove", path, ERROR_DIRECTORY));
  if (!RemoveDirectoryW(widePath(path).c_str())) return fail(systemError("remove", path));
  return {};
}

Result<uint64_t> freeBytesAt(const std::string& path) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(widePath(path).c_str(), &available, nullptr, nullptr))
    return fail(systemError("GetDiskFreeSpaceExW", path));
  return static_cast<uint64_t>(available.QuadPart);
}

void blockTerminationSignals() {
  // A GUI program has no console of its own. When started from one, its standard streams go
  // to the parent's console, so that the usage listing and errors are seen; streams that were
  // redirected to a file or pipe are kept as they are.
  if (GetStdHandle(STD_ERROR_HANDLE) == nullptr && AttachConsole(ATTACH_PARENT_PROCESS)) {
    if (GetStdHandle(STD_OUTPUT_HANDLE) == nullptr) (void)!std::freopen("CONOUT$", "w", stdout);
    (void)!std::freopen("CONOUT$", "w", stderr);
  }
}

namespace {
std::function<void()>* terminationHandler = nullptr;

BOOL WINAPI onConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // The system runs this on a thread of its own.
      (*terminationHandler)();
      return TRUE;
    case CTRL_CLOSE_EVENT:
      // The process ends when this returns: give the window time to close and main to finish.
      (*terminationHandler)();
      std::this_thread::sleep_for(std::chrono::seconds(4));
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

void watchTerminationSignals(std::function<void()> handler) {
  terminationHandler = new std::function<void()>(std::move(handler));  // lives as long as the process
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

}  // namespace dv::platform
