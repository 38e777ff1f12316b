// Resumable download of one release file into its partial file: ranged resume, retries,
// the live speed limit, and size and SHA-256 checks. Runs on the install job's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "platform/crypto.h"
#include "platform/http_client.h"
#include "updater/block_map.h"

namespace dv::updater {

// Receives byte counts as they are written; negative when counted bytes are taken back.
using ByteCallback = std::function<void(int64_t)>;

// The block map of the file being downloaded, when it has one this launcher can use.
struct BlockMapSource {
  // The checked map, fetched when first wanted; null when it cannot be had. Called at most
  // once per download, on the downloading thread.
  std::function<const BlockMap*()> load;
  // Whether the download is checked by block from its first byte (the map is fetched before
  // it); otherwise the map is wanted only once the whole file's digest has failed.
  bool fromTheStart = false;
};

// Receives each chunk's size and the total so far; an error ends the copy with that error.
using ChunkCallback = std::function<Status(size_t chunk, int64_t total)>;

// The least a body must deliver to count as moving: fewer than `minBytesPerSecond` over the
// last `window` of waiting for it ends the copy as a failure that another attempt may pass.
// Time the caller spends between reads (the speed limit's waits) does not count.
struct StallLimit {
  int64_t minBytesPerSecond = 1024;
  std::chrono::milliseconds window{30'000};
};

// Told, about once a second while a body sends nothing, how long it has been silent.
using SilenceCallback = std::function<void(Clock::duration silent)>;
// Told before each wait between attempts: the attempt that failed, the wait and its error.
using RetryCallback = std::function<void(int attempt, Clock::duration wait, const Error& error)>;
// Asked after a whole download from the start failed its digest: whether the release still
// lists that content (`sha256`). True: the server's file is wrong and another attempt would
// fetch it again; false: the release changed under the download; an error: nobody knows.
using ListedCheck = std::function<Result<bool>(const Context& context, const std::string& sha256)>;

// Appends a response body to `file` (named `path` in errors) and feeds it to `hash`, chunk by
// chunk, with `afterChunk` after each one, on the calling thread. `total` starts at `already`,
// the bytes from before. Stops at the body's end, or once the total passes `limit` (above 0),
// so an endless body cannot fill the disk, or once the body falls below `stall`. Returns the
// total. The digest runs on a helper thread that has caught up when a total is returned; after
// an error `hash` is incomplete. Leaves the file open: what to keep is the caller's choice.
Result<int64_t> copyBody(const Context& context, platform::HttpResponse& response, std::FILE* file,
                         const std::string& path, platform::Sha256& hash, int64_t already, int64_t limit,
                         const ChunkCallback& afterChunk, const StallLimit& stall = {},
                         const SilenceCallback& onSilence = nullptr);

// The engine's file downloads: the client, the live speed limit and the pause between
// attempts, borrowed from the engine for one call. The limit is read at every chunk, so a new
// one applies to the downloads already running.
struct Downloader {
  platform::HttpClient* http;                 // null only where nothing is downloaded
  const std::atomic<int64_t>& speedLimitBps;  // bytes per second; 0 or less: none
  std::chrono::milliseconds retryDelayUnit;
  StallLimit stall{};
  // Each may be empty.
  SilenceCallback onSilence{};
  RetryCallback onRetry{};
  ListedCheck stillListed{};

  // Up to six attempts with waits of attempt x retryDelayUnit; cancellation and
  // ErrorCode::AuthRequired end at once, and so does a whole fresh download that fails its digest
  // while the release still lists it (`stillListed`). Blocks the calling thread.
  // With a block map (`blocks`), the file is checked block by block against it: on every core
  // as it arrives when `fromTheStart`, and a download that fails keeps its matching leading
  // blocks and goes on from the first bad one; the same block failing twice in a row is then
  // what a whole download failing its digest is without a map. A file checked by block is
  // vouched for by the map alone (the map by the signed manifest): its whole digest is not
  // computed.
  Status fetchWithRetries(const Context& context, const std::string& url, const std::string& partPath, int64_t size,
                          const ByteCallback& onBytes, const std::string& sha256, const std::string& token,
                          const BlockMapSource& blocks = {}) const;
  // One attempt: resume from the partial file, stream, limit, verify.
  Status fetchResumable(const Context& context, const std::string& url, const std::string& partPath, int64_t size,
                        const ByteCallback& onBytes, const std::string& sha256, const std::string& token) const;

 private:
  // How one attempt ended, beyond its status.
  struct Attempt {
    const BlockMap* map = nullptr;    // in: check by block against it, else by the whole digest
    int64_t checked = 0;              // in and out: bytes from the start already checked by block
    bool wholeMismatch = false;       // out: the whole digest failed; the partial is left as it was
    bool fromStart = false;           // out: the attempt's bytes began at the file's first byte
    std::optional<int64_t> badBlock;  // out: the block that failed; the partial is cut before it
  };

  Status fetchAttempt(const Context& context, const std::string& url, const std::string& partPath, int64_t size,
                      const ByteCallback& onBytes, const std::string& sha256, const std::string& token,
                      Attempt& attempt) const;
};

}  // namespace dv::updater
