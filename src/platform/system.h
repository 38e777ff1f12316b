// Process environment and file-system facilities that differ between platforms.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dv::platform {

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

enum class ReplaceStep { Write, Rename };
struct ReplaceError {
  ReplaceStep step;
  Error error;
};
// Writes `data` to path + ".tmp" (replacing it, with `mode`), then renames it over `path`.
// The target is never removed first, so a failure leaves the previous file in place.
std::expected<void, ReplaceError> replaceFile(const std::string& path, std::string_view data, unsigned mode);

// Free bytes available to the user on the volume holding `path` (which must exist).
Result<uint64_t> freeBytesAt(const std::string& path);

// Termination requests (SIGINT, SIGTERM here). Call block early in main, before any thread
// starts, so that our own threads are not interrupted by them; the watcher thread receives them
// and runs the handler, once per request.
void blockTerminationSignals();
void watchTerminationSignals(std::function<void()> handler);

}  // namespace dv::platform
