// Resumable download of one release file into its partial file: ranged resume, retries,
// the live speed limit, and size and SHA-256 checks. Runs on the install job's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "platform/crypto.h"
#include "platform/http_client.h"

namespace dv::updater {

// Receives byte counts as they are written; negative when counted bytes are taken back.
using ByteCallback = std::function<void(int64_t)>;

// Receives each chunk's size and the total so far; an error ends the copy with that error.
using ChunkCallback = std::function<Status(size_t chunk, int64_t total)>;

// Appends a response body to `file` (named `path` in errors) and feeds it to `hash`, chunk by
// chunk, with `afterChunk` after each one, on the calling thread. `total` starts at `already`,
// the bytes from before. Stops at the body's end, or once the total passes `limit` (above 0),
// so an endless body cannot fill the disk. Returns the total. The digest runs on a helper thread
// that has caught up when a total is returned; after an error `hash` is incomplete. Leaves the
// file open: what to keep is the caller's choice.
Result<int64_t> copyBody(const Context& context, platform::HttpResponse& response, std::FILE* file,
                         const std::string& path, platform::Sha256& hash, int64_t already, int64_t limit,
                         const ChunkCallback& afterChunk);

// The engine's file downloads: the client, the live speed limit and the pause between
// attempts, borrowed from the engine for one call. The limit is read at every chunk, so a new
// one applies to the downloads already running.
struct Downloader {
  platform::HttpClient* http;                 // null only where nothing is downloaded
  const std::atomic<int64_t>& speedLimitBps;  // bytes per second; 0 or less: none
  std::chrono::milliseconds retryDelayUnit;

  // Up to six attempts with waits of attempt x retryDelayUnit; cancellation and
  // "AUTH_REQUIRED" end at once. Blocks the calling thread.
  Status fetchWithRetries(const Context& context, const std::string& url, const std::string& partPath, int64_t size,
                          const ByteCallback& onBytes, const std::string& sha256, const std::string& token) const;
  // One attempt: resume from the partial file, stream, limit, verify.
  Status fetchResumable(const Context& context, const std::string& url, const std::string& partPath, int64_t size,
                        const ByteCallback& onBytes, const std::string& sha256, const std::string& token) const;
};

}  // namespace dv::updater
