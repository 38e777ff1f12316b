#include "updater/self_update.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/fs_path.h"
#include "core/text.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "platform/system.h"
#include "updater/download.h"

namespace dv::updater {

namespace fs = std::filesystem;

namespace {

constexpr int kCleanupTries = 10;
constexpr auto kCleanupWait = std::chrono::milliseconds(150);
// Releases published at the server's root are fetched from the origin in either route form.
constexpr std::string_view kRootLauncherPrefix = "/DV%20Raro%20Daruri.exe";
constexpr fs::perms kLauncherMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec;

constexpr const char* kNoData = "нет данных для самообновления лаунчера";
constexpr const char* kDownloadStatus = "ошибка загрузки обновления лаунчера: HTTP {}";
constexpr const char* kDigestMismatch = "несовпадение SHA-256 при самообновлении лаунчера";
constexpr const char* kMoveCurrent = "не удалось переместить текущий лаунчер";
constexpr const char* kInstallNew = "не удалось установить новый лаунчер";
constexpr const char* kRestart = "лаунчер обновлён, но не удалось перезапустить";

void removeQuietly(const std::string& path) { (void)platform::removePath(path); }

// Where a running program's file may be replaced (not on Windows), the current launcher gets its
// second name first and the new one is renamed over it: a power cut between two renames would
// otherwise leave no launcher under its name. False, with nothing changed, where it cannot be done.
bool swapInOneStep(const std::string& executable, const std::string& newPath, const std::string& oldPath) {
  if (!platform::renameReplacesRunningPrograms()) return false;
  std::error_code error;
  fs::create_hard_link(utf8Path(executable), utf8Path(oldPath), error);
  if (error) return false;
  if (platform::renamePath(newPath, executable)) return true;
  removeQuietly(oldPath);
  return false;
}

}  // namespace

Status downloadAndVerifySingle(platform::HttpClient& http, const Context& context, const std::string& url,
                               const std::string& destPath, int64_t size, const SelfUpdateProgress& onBytes,
                               const std::string& sha256, std::string_view token, const StallLimit& stall) {
  platform::HttpRequest request;
  request.url = url;
  SetAuthHeaders(request, token);
  auto sent = http.send(context, request);
  if (!sent) return fail(sent.error());
  auto& response = **sent;
  if (response.status() != 200) return fail(fmt::format(kDownloadStatus, response.status()));

  std::FILE* file = platform::openStream(destPath, "w+b");
  if (!file) return fail(fmt::format("open {}: {}", destPath, std::strerror(errno)));
  platform::Sha256 hash;
  // A body longer than the signed size cannot be the release; the copy stops past it.
  auto copied = copyBody(
      context, response, file, destPath, hash, 0, size,
      [&](size_t, int64_t received) -> Status {
        if (onBytes) onBytes(received, size);
        return {};
      },
      stall);
  if (!copied) {
    std::fclose(file);
    removeQuietly(destPath);
    return fail(copied.error());
  }
  if (std::fclose(file) != 0) {
    removeQuietly(destPath);
    return fail(fmt::format("close {}: {}", destPath, std::strerror(errno)));
  }
  if (!asciiEqualFold(hash.finishHex(), sha256)) {
    removeQuietly(destPath);
    return fail(kDigestMismatch);
  }
  return {};
}

Status applySelfUpdate(const ServerLink& server, const Context& context, std::string_view origin,
                       const LauncherRelease* release, std::string_view token, const SelfUpdateProgress& onBytes,
                       const std::vector<std::string>& restartArgs, const StallLimit& stall) {
  if (!release || release->URL.empty() || release->SHA256.empty()) return fail(kNoData);
  std::string running = platform::executablePath();
  if (running.empty()) return fail("executable path: not available");
  std::error_code error;
  // Unresolvable links fall back to the path as reported.
  fs::path resolved = fs::canonical(utf8Path(running), error);
  return applySelfUpdateAt(server, error ? running : utf8Text(resolved), context, origin, release, token, onBytes,
                           restartArgs, stall);
}

Status applySelfUpdateAt(const ServerLink& server, const std::string& executable, const Context& context,
                         std::string_view origin, const LauncherRelease* release, std::string_view token,
                         const SelfUpdateProgress& onBytes, const std::vector<std::string>& restartArgs,
                         const StallLimit& stall) {
  if (!release || release->URL.empty() || release->SHA256.empty()) return fail(kNoData);
  const std::string newPath = executable + kSelfUpdateNewSuffix;
  const std::string oldPath = executable + kSelfUpdateOldSuffix;

  std::string url = release->URL.starts_with(kRootLauncherPrefix)
                        ? std::string(trimRightChar(origin, '/')) + release->URL
                        : server.file(origin, release->URL);
  if (auto downloaded = downloadAndVerifySingle(*server.http, context, url, newPath, release->Size, onBytes,
                                                release->SHA256, sessionFor(origin, url, token), stall);
      !downloaded)
    return downloaded;

  std::error_code error;
  fs::permissions(utf8Path(newPath), kLauncherMode, fs::perm_options::replace, error);
  if (error) {
    removeQuietly(newPath);
    return fail(fmt::format("{}: {}", newPath, error.message()));
  }
  // The new executable's bytes reach the disk before its name does: a power cut must never
  // leave an empty launcher that cannot start again.
  if (auto flushed = platform::flushFile(newPath); !flushed) {
    removeQuietly(newPath);
    return wrap(kInstallNew, flushed.error());
  }
  removeQuietly(oldPath);  // a leftover of an earlier update
  if (!swapInOneStep(executable, newPath, oldPath)) {
    if (auto moved = platform::renamePath(executable, oldPath); !moved) {
      removeQuietly(newPath);
      return wrap(kMoveCurrent, moved.error());
    }
    if (auto installed = platform::renamePath(newPath, executable); !installed) {
      (void)platform::renamePath(oldPath, executable);
      return wrap(kInstallNew, installed.error());
    }
  }
  // Both renames on the disk. Should this fail, the swap has still happened and the new
  // launcher runs; there is nothing to undo.
  (void)platform::flushFolder(platform::parentDir(executable));
  std::vector<std::string> arguments{"--cleanup-old"};
  arguments.insert(arguments.end(), restartArgs.begin(), restartArgs.end());
  if (auto started = platform::startDetached(executable, arguments); !started) return wrap(kRestart, started.error());
  return {};
}

int cleanupOldSelfAt(const std::string& executable) {
  const std::string oldPath = executable + kSelfUpdateOldSuffix;
  int tries = 0;
  for (int attempt = 0; attempt < kCleanupTries; ++attempt) {
    if (!platform::pathExists(oldPath)) break;
    ++tries;
    if (platform::removePath(oldPath)) break;
    std::this_thread::sleep_for(kCleanupWait);
  }
  return tries;
}

void CleanupOldSelf() {
  std::string running = platform::executablePath();
  if (!running.empty()) (void)cleanupOldSelfAt(running);
}

}  // namespace dv::updater
