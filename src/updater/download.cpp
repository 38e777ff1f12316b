#include "updater/download.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <array>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/path_rules.h"
#include "core/text.h"
#include "platform/crypto.h"
#include "platform/file_reader.h"
#include "platform/system.h"
#include "platform/block_file.h"
#include "updater/block_repair.h"
#include "updater/block_stream.h"
#include "updater/hashing.h"
#include "updater/server_link.h"

namespace dv::updater {

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;
// Buffers between receiving and the digest: enough to ride out a short stall of either side.
constexpr size_t kDigestBuffers = 4;
constexpr int kAttempts = 6;
constexpr int64_t kWriteBackStretch = 8 << 20;
constexpr const char* kServerFileWrong = ": файл на сервере не совпадает с выпуском, сообщите в поддержку";
constexpr const char* kReleaseChanged = "выпуск игры изменился на сервере во время загрузки: проверьте обновления";

Error fileError(std::string_view operation, const std::string& path, int code) {
  return Error(fmt::format("{} {}: {}", operation, path, std::strerror(code)), ErrorCode::Disk);
}

// Hashes what the partial file already holds, so the final digest can follow the stream.
Status hashPrefix(const std::string& path, int64_t length, platform::Sha256& hash) {
  auto reader = platform::FileReader::open(path);
  if (!reader) return fail(reader.error());
  std::vector<char> buffer(1 << 20);
  for (int64_t left = length; left > 0;) {
    auto n = reader->read(buffer.data(), static_cast<size_t>(std::min<int64_t>(left, buffer.size())));
    if (!n) return fail(n.error());
    if (*n == 0) return fail(Error("read " + path + ": unexpected end of file"));
    hash.update(buffer.data(), *n);
    left -= static_cast<int64_t>(*n);
  }
  return {};
}

// Keeps the bytes a body delivered over the last stall window, in ten slots, on a clock that
// runs only while the copy waits for the network: the caller's own pauses stop it.
class StallWatch {
 public:
  StallWatch(const StallLimit& limit, Clock::time_point now)
      : limit_(limit),
        slot_(std::max<Clock::duration>(limit.window / kSlots, std::chrono::milliseconds(1))),
        start_(now) {}

  void exclude(Clock::duration paused) { excluded_ += paused; }
  void count(int64_t bytes, Clock::time_point now) {
    advance(now);
    slots_[current_ % kSlots] += bytes;
  }
  // Whether a whole window has passed with fewer bytes than the limit asks for.
  bool stalled(Clock::time_point now) {
    if (limit_.minBytesPerSecond <= 0 || limit_.window.count() <= 0) return false;
    advance(now);
    auto running = active(now);
    if (running < limit_.window) return false;
    // The slots cover the last nine slots and the part of the current one that has passed.
    auto covered = slot_ * (kSlots - 1) + (running - slot_ * current_);
    int64_t bytes = 0;
    for (auto count : slots_) bytes += count;
    return static_cast<double>(bytes) <
           static_cast<double>(limit_.minBytesPerSecond) * std::chrono::duration<double>(covered).count();
  }
  // How long a read may wait before the watch has something new to say.
  Clock::duration slice() const { return std::min<Clock::duration>(slot_, std::chrono::milliseconds(500)); }

 private:
  static constexpr int64_t kSlots = 10;
  Clock::duration active(Clock::time_point now) const { return now - start_ - excluded_; }
  void advance(Clock::time_point now) {
    int64_t target = active(now) / slot_;
    if (target - current_ >= kSlots) slots_.fill(0);
    for (int64_t next = std::max(current_ + 1, target - kSlots + 1); next <= target; ++next) slots_[next % kSlots] = 0;
    current_ = std::max(current_, target);
  }

  StallLimit limit_;
  Clock::duration slot_;
  Clock::time_point start_;
  Clock::duration excluded_{0};
  int64_t current_ = 0;
  std::array<int64_t, kSlots> slots_{};
};

Error stallError(const StallLimit& stall) {
  return Error(fmt::format("загрузка остановилась: меньше {} байт/с за {} с", stall.minBytesPerSecond,
                           std::chrono::duration_cast<std::chrono::seconds>(stall.window).count()));
}

constexpr auto kSilenceNotice = std::chrono::seconds(1);

// The whole file's digest as a copy's feed: chunks of any size, never a reason to stop early.
class WholeDigestFeed {
 public:
  explicit WholeDigestFeed(BackgroundDigest& digest) : digest_(digest) {}
  char* take() { return digest_.take(); }
  size_t room() const { return digest_.bufferSize(); }
  void submit(char* buffer, size_t size) { digest_.submit(buffer, size); }
  void giveBack(char* buffer) { digest_.giveBack(buffer); }
  bool failed() const { return false; }

 private:
  BackgroundDigest& digest_;
};

// copyBody's loop, handing each chunk once written to `feed` (the whole digest, or the check
// by block, which also says how much a chunk may hold and when the rest need not come: then
// the copy ends as at the body's end).
template <class Feed>
Result<int64_t> copyInto(const Context& context, platform::HttpResponse& response, std::FILE* file,
                         const std::string& path, Feed& feed, int64_t already, int64_t limit,
                         const ChunkCallback& afterChunk, const StallLimit& stall, const SilenceCallback& onSilence) {
  int64_t total = already;
  // The file is flushed once whole; starting its write-back as it comes lets the disk work
  // while the network does, and leaves that flush only the last stretch.
  int64_t writeBackFrom = already;
  StallWatch watch(stall, Clock::now());
  auto lastByte = Clock::now();
  while (true) {
    if (auto error = context.err()) return fail(*error);
    char* buffer = feed.take();
    auto read = response.readUntil(buffer, feed.room(), Clock::now() + watch.slice());
    if (!read || !*read || **read == 0) feed.giveBack(buffer);
    if (!read) return fail(read.error());
    const auto now = Clock::now();
    if (!*read) {
      if (watch.stalled(now)) return fail(stallError(stall));
      if (onSilence && now - lastByte >= kSilenceNotice) onSilence(now - lastByte);
      continue;
    }
    const size_t* n = &**read;
    watch.count(static_cast<int64_t>(*n), now);
    lastByte = now;
    if (*n == 0) return total;
    if (std::fwrite(buffer, 1, *n, file) != *n) {
      int code = errno;
      feed.giveBack(buffer);
      return fail(fileError("write", path, code));
    }
    feed.submit(buffer, *n);
    total += static_cast<int64_t>(*n);
    if (total - writeBackFrom >= kWriteBackStretch) {
      platform::startWriteBack(file, path, writeBackFrom, total - writeBackFrom);
      writeBackFrom = total;
    }
    if (auto handled = afterChunk(*n, total); !handled) return fail(handled.error());
    // The caller's pause (the speed limit's wait) is not the server's silence.
    const auto resumed = Clock::now();
    watch.exclude(resumed - now);
    lastByte = resumed;
    if (limit > 0 && total > limit) return total;
    if (feed.failed()) return total;
    if (watch.stalled(resumed)) return fail(stallError(stall));
  }
}

// Hands the first bytes of a block, already in the partial file, to the check before the rest
// of the block arrives.
Status feedFromFile(const std::string& path, int64_t from, int64_t to, StreamBlockCheck& check) {
  auto file = platform::BlockFile::openExisting(path);
  if (!file) return fail(file.error());
  for (int64_t at = from; at < to;) {
    char* buffer = check.take();
    auto n = file->readAt(at, buffer, static_cast<size_t>(std::min<int64_t>(check.room(), to - at)));
    if (!n || *n == 0) check.giveBack(buffer);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(Error("read " + path + ": unexpected end of file"));
    check.submit(buffer, *n);
    at += static_cast<int64_t>(*n);
  }
  return {};
}

// Removes a partial file whose bytes are no use, taking back what was counted for it.
void dropPartial(const std::string& path, const ByteCallback& onBytes) {
  auto info = platform::fileInfo(path);
  (void)platform::removePath(path);
  if (onBytes && info.type == platform::FileType::Regular && info.size > 0) onBytes(-info.size);
}

}  // namespace

Result<int64_t> copyBody(const Context& context, platform::HttpResponse& response, std::FILE* file,
                         const std::string& path, platform::Sha256& hash, int64_t already, int64_t limit,
                         const ChunkCallback& afterChunk, const StallLimit& stall, const SilenceCallback& onSilence) {
  // This thread receives and writes; the digest follows on its own thread a few buffers behind.
  BackgroundDigest digest(hash, kDigestBuffers, kCopyBuffer);
  WholeDigestFeed feed(digest);
  auto copied = copyInto(context, response, file, path, feed, already, limit, afterChunk, stall, onSilence);
  if (copied) digest.finish();
  return copied;
}

Status Downloader::fetchWithRetries(const Context& context, const std::string& url, const std::string& partPath,
                                    int64_t size, const ByteCallback& onBytes, const std::string& sha256,
                                    const std::string& token, const BlockMapSource& blocks) const {
  std::optional<Error> last;
  int mismatches = 0;
  Attempt state;
  bool mapAsked = false;
  auto wantMap = [&] {
    if (!mapAsked && blocks.load) {
      mapAsked = true;
      state.map = blocks.load();
    }
    return state.map;
  };
  if (blocks.fromTheStart) wantMap();
  std::optional<int64_t> lastBad;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (auto error = context.err()) return fail(*error);
    state.wholeMismatch = false;
    state.badBlock.reset();
    auto result = fetchAttempt(context, url, partPath, size, onBytes, sha256, token, state);
    if (result) return {};
    if (result.error().isCanceled() || result.error().is(ErrorCode::AuthRequired)) return result;
    if (state.wholeMismatch) {
      // The map says which part is wrong: the blocks before it stay. A map that vouches for
      // every block of a file failing its digest is itself wrong, and no longer used.
      const BlockMap* map = wantMap();
      auto kept = map ? keepGoodLeadingBlocks(context, partPath, *map) : Result<int64_t>(size);
      if (kept && *kept < size) {
        if (onBytes) onBytes(*kept - size);
        state.checked = *kept;
        state.badBlock = *kept / map->blockSize();
      } else {
        state.map = nullptr;
        dropPartial(partPath, onBytes);
      }
    }
    // The same bytes at the same address would only come again: unless the release has moved
    // on, another whole download cannot pass, nor another fetch of a block that came wrong
    // twice. Without an answer, one more try at most.
    const bool sameBlockAgain = state.badBlock && lastBad == state.badBlock;
    lastBad = state.badBlock;
    if ((state.wholeMismatch && state.fromStart && !state.badBlock) || sameBlockAgain) {
      ++mismatches;
      auto listed = stillListed ? stillListed(context, sha256) : Result<bool>(fail(result.error()));
      if (listed && *listed) return fail(Error(result.error().message() + kServerFileWrong));
      if (listed) return fail(kReleaseChanged);
      if (auto error = context.err()) return fail(*error);  // the job's own end, not the question's
      if (mismatches >= 2) return result;
    }
    last = result.error();
    auto wait = retryDelayUnit * attempt;
    if (onRetry) onRetry(attempt, wait, *last);
    if (!context.sleepFor(wait)) return fail(*context.err());
  }
  return fail(*last);
}

Status Downloader::fetchResumable(const Context& context, const std::string& url, const std::string& partPath,
                                  int64_t size, const ByteCallback& onBytes, const std::string& sha256,
                                  const std::string& token) const {
  Attempt state;
  auto result = fetchAttempt(context, url, partPath, size, onBytes, sha256, token, state);
  if (!result && state.wholeMismatch) dropPartial(partPath, onBytes);
  return result;
}

Status Downloader::fetchAttempt(const Context& context, const std::string& url, const std::string& partPath,
                                int64_t size, const ByteCallback& onBytes, const std::string& sha256,
                                const std::string& token, Attempt& attempt) const {
  const std::string name = lastPathElement(partPath);
  auto report = [&](int64_t n) {
    if (onBytes) onBytes(n);
  };
  const BlockMap* map = attempt.map;

  int64_t offset = 0;
  if (auto partial = platform::fileInfo(partPath); partial.type != platform::FileType::Missing) {
    int64_t existing = partial.type == platform::FileType::Regular ? partial.size : 0;
    if (map && existing > 0 && existing <= size) {
      // What the partial holds is checked on every core, but for the blocks this download
      // checked as they came; it goes on after the blocks that match in a row.
      auto kept = keepGoodLeadingBlocks(context, partPath, *map, attempt.checked / map->blockSize());
      if (!kept) return fail(kept.error());
      if (*kept < existing) report(*kept - existing);
      if (*kept == size) return {};
      offset = *kept;
    } else if (existing == size && size > 0) {
      auto digest = FileSHA256(partPath);
      if (digest && asciiEqualFold(digest->hex, sha256)) return {};
      (void)platform::removePath(partPath);
      report(-existing);
    } else if (existing > 0 && existing < size) {
      offset = existing;
    } else if (existing > size) {
      (void)platform::removePath(partPath);
    }
  }

  platform::HttpRequest request;
  request.url = url;
  SetAuthHeaders(request, token);
  if (offset > 0) request.setHeader("Range", fmt::format("bytes={}-", offset));
  auto sent = http->send(context, request);
  if (!sent) return fail(sent.error());
  auto& response = **sent;
  int status = response.status();
  if (status == 401 || status == 403) return authRequired();

  platform::Sha256 hash;
  std::optional<StreamBlockCheck> check;
  std::FILE* file = nullptr;
  if (offset > 0 && status == 206) {
    if (map) {
      // The check starts at the block the partial ends inside of, with that block's first bytes.
      const int64_t blockStart = offset / map->blockSize() * map->blockSize();
      check.emplace(*map, blockStart);
      if (auto fed = feedFromFile(partPath, blockStart, offset, *check); !fed) return fail(fed.error());
    } else if (auto hashed = hashPrefix(partPath, offset, hash); !hashed) {
      return fail(hashed.error());
    }
    file = platform::openStream(partPath, "ab");
  } else if (status != 200) {
    return fail(fmt::format("ошибка загрузки {}: HTTP {}", name, status), answerKind(status));
  } else {
    if (offset > 0) report(-offset);
    offset = 0;
    if (map) check.emplace(*map, 0);
    file = platform::openStream(partPath, "wb");
  }
  if (!file) return fail(fileError("open", partPath, errno));
  platform::reserveSpace(file, size);
  attempt.fromStart = offset == 0;
  if (check) attempt.checked = std::min(attempt.checked, offset);

  auto windowStart = Clock::now();
  int64_t windowBytes = 0;
  int64_t windowLimit = 0;
  auto pace = [&](size_t n, int64_t total) -> Status {
    report(static_cast<int64_t>(n));
    if (size > 0 && total > size) return {};  // the copy stops here; nothing to pace
    int64_t limit = speedLimitBps.load();
    // Bytes counted under another limit say nothing about this one: divided by a lower limit
    // they would hold the download back for as long as they took at the higher one.
    if (limit != windowLimit) {
      windowLimit = limit;
      windowStart = Clock::now();
      windowBytes = 0;
    }
    if (limit > 0) {
      auto elapsed = Clock::now() - windowStart;
      windowBytes += static_cast<int64_t>(n);
      auto target = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(windowBytes) / limit * 1e9));
      if (elapsed < target && !context.sleepFor(target - elapsed)) return fail(*context.err());
      if (Clock::now() - windowStart > std::chrono::seconds(1)) {
        windowStart = Clock::now();
        windowBytes = 0;
      }
    }
    return {};
  };
  auto copied = check ? copyInto(context, response, file, partPath, *check, offset, size, pace, stall, onSilence)
                      : copyBody(context, response, file, partPath, hash, offset, size, pace, stall, onSilence);
  const bool closed = std::fclose(file) == 0;
  const int closeError = errno;
  if (check) {
    auto outcome = check->finish();
    attempt.checked = outcome.goodEnd;
    if (copied && *copied == size && !outcome.firstBad && outcome.goodEnd < size)
      outcome.firstBad = outcome.goodEnd / map->blockSize();  // every block came whole: none may be unchecked
    if (outcome.firstBad && !(!copied && copied.error().isContextError())) {
      // The blocks before the bad one stay; the next attempt asks for the rest.
      const int64_t length = copied ? *copied : platform::fileInfo(partPath).size;
      const int64_t cut = map->blockOffset(*outcome.firstBad);
      auto opened = platform::BlockFile::openExisting(partPath);
      if (opened && opened->resize(cut)) {
        report(cut - length);
        attempt.badBlock = outcome.firstBad;
      } else {
        dropPartial(partPath, onBytes);
        attempt.checked = 0;
      }
      return fail(fmt::format("ошибка проверки SHA-256 для {} — файл повреждён", name));
    }
  }
  if (!copied) return fail(copied.error());
  if (!closed) return fail(fileError("close", partPath, closeError));
  const int64_t length = *copied;

  if (size > 0 && length < size)
    return fail(fmt::format("поток прерван на {} / {} байт, повторная докачка", length, size));
  if (size > 0 && length > size) {
    (void)platform::removePath(partPath);
    report(-length);
    return fail(fmt::format("неверный размер файла {} (ожидалось {}, получено {})", name, size, length));
  }
  // Checked by block, every block matched the map: the map, checked against the signed
  // manifest, vouches for each byte.
  if (check || asciiEqualFold(hash.finishHex(), sha256)) return {};
  attempt.wholeMismatch = true;
  return fail(fmt::format("ошибка проверки SHA-256 для {} — файл повреждён", name));
}

}  // namespace dv::updater
