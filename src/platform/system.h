// Process environment and file-system facilities that differ between platforms.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dv::platform {

// The program's arguments after its name, in UTF-8. Windows gives them from its wide command
// line: the C runtime's narrow argv is in the active code page, which is UTF-8 only where the
// system honours the manifest's code page (from Windows 10 1903 on).
std::vector<std::string> programArguments(int argc, char** argv);

// The variable's value; empty when unset.
std::string getEnv(const char* name);
// The user's home folder (HOME here, USERPROFILE on Windows); nullopt when unknown.
std::optional<std::string> homeDir();
// Full path of the running executable; empty when it cannot be found.
std::string executablePath();
std::string workingDir();
// The folder part of a path ("a/b/c" -> "a/b").
std::string parentDir(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);

// Creates the folder with its parents. `mode` applies where the file system keeps modes.
Status makeDirs(const std::string& path, unsigned mode = 0755);
Result<std::string> readFile(const std::string& path, size_t limit = SIZE_MAX);
// fopen with the stream kept from every program started later (close-on-exec here): a child
// that inherited a game file open for writing would keep it busy ("Text file busy").
std::FILE* openStream(const std::string& path, const char* mode);
// Whether any file-system entry exists at the path.
bool pathExists(const std::string& path);

enum class FileType { Missing, Regular, Folder, Other };
struct FileInfo {
  FileType type = FileType::Missing;
  int64_t size = 0;  // of a regular file
};
// What stands at the path, links followed; Missing when nothing can be read there. Another
// type (a pipe, a device) is told apart without opening it for reading.
FileInfo fileInfo(const std::string& path);
// What changes whenever a file's content can have changed: its size, its modification time, its
// identity (device and inode here; volume serial and file index on Windows) and its change time,
// which, unlike the modification time, no user tool can set back.
struct FileStamp {
  int64_t size = 0;
  int64_t modifiedNs = 0;  // nanoseconds since 1970, as is changedNs
  uint64_t volume = 0;
  uint64_t fileId = 0;
  int64_t changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the regular file at the path, links followed; nullopt for anything else. Reads
// metadata only, so a file the game holds open is stamped too.
std::optional<FileStamp> fileStamp(const std::string& path);
// Lowers the calling thread's CPU and disk priority to the background class for the rest of its
// life, so that work nobody waits for yields to the game and to the player.
void useBackgroundPriority();
// Whether both paths name the same file (the same volume and file number, or device and inode),
// however they are spelt: letter case, short names, links. False when either cannot be read.
bool sameFile(const std::string& a, const std::string& b);
// Renames `from` to `to`, replacing a file there. Fails with the system's own reason, in the
// shape "rename <from> <to>: <reason>".
Status renamePath(const std::string& from, const std::string& to);
// Whether a rename may replace a running program's file (on POSIX systems; not on Windows, which lets
// such a file only be renamed away).
bool renameReplacesRunningPrograms();
// Removes the folder only while it holds nothing: never a file, a link or a folder with
// content. Fails otherwise.
Status removeEmptyFolder(const std::string& path);

// Why the system refused a removal, told apart where the player can act on it: close the
// program that holds the file, or ask for the rights to it.
enum class Refusal { InUse, Denied, Other };
struct RemoveRefused {
  Error error;  // "remove <path>: <the system's reason>"
  Refusal why;
};
// Removes the path: with `withContent`, with everything below it, else only a file, a link or
// an empty folder. Nothing there is no error. A symbolic link or junction, at the top or
// anywhere below, goes as a link: what it points to is never entered. Read-only files go as
// well. On failure what could be removed is gone, and the first refusal says why.
std::expected<void, RemoveRefused> removeSayingWhy(const std::string& path, bool withContent);
// The same where the reason does not matter.
inline Status removePath(const std::string& path) {
  if (auto removed = removeSayingWhy(path, false); !removed) return std::unexpected(removed.error().error);
  return {};
}
inline Status removeTree(const std::string& path) {
  if (auto removed = removeSayingWhy(path, true); !removed) return std::unexpected(removed.error().error);
  return {};
}

enum class ReplaceStep { Write, Rename };
struct ReplaceError {
  ReplaceStep step;
  Error error;
};
// Writes `data` to path + ".tmp" (replacing it, with `mode`), flushes it to the disk, then
// renames it over `path` and flushes the folder, so that after a power cut the path holds
// either the previous file or all of the new one. The target is never removed first, so a
// failure leaves the previous file in place. Blocks until the disk has the data.
std::expected<void, ReplaceError> replaceFile(const std::string& path, std::string_view data, unsigned mode);

// Sets aside the disk space of a file that is to grow to `size` bytes, without changing its
// length: the disk's writing of its start then need not allocate space under the writer still
// adding to its end. Best effort: nothing happens where the system or file system offers no
// such call (Windows).
void reserveSpace(std::FILE* file, int64_t size);
// Asks the system to start writing the stream's bytes [offset, offset + length) to the disk now,
// without waiting for it, so that a later flushFile finds little left to do. Flushes the
// stream's buffer first. Best effort: nothing happens where the system offers no such call
// (Windows, whose cache writes back on its own).
void startWriteBack(std::FILE* file, const std::string& path, int64_t offset, int64_t length);
// Blocks until the data of the file at the path is on the disk (fsync; FlushFileBuffers).
Status flushFile(const std::string& path);
// Blocks until the folder's entries (files created, renamed or removed in it) are on the disk.
// A file system that cannot flush a folder, and Windows, where every rename that must last is
// written through, count as done.
Status flushFolder(const std::string& path);

// Free bytes available to the user on the volume holding `path` (which must exist).
Result<uint64_t> freeBytesAt(const std::string& path);

// Termination requests (SIGINT, SIGTERM here). Call block early in main, before any thread
// starts, so that our own threads are not interrupted by them; the watcher thread receives them
// and runs the handler, once per request.
void blockTerminationSignals();
void watchTerminationSignals(std::function<void()> handler);

}  // namespace dv::platform
