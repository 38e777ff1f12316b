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
#include "updater/server_link.h"
#include "updater/hashing.h"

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

}  // namespace

Result<int64_t> copyBody(const Context& context, platform::HttpResponse& response, std::FILE* file,
                         const std::string& path, platform::Sha256& hash, int64_t already, int64_t limit,
                         const ChunkCallback& afterChunk, const StallLimit& stall, const SilenceCallback& onSilence) {
  // This thread receives and writes; the digest follows on its own thread a few buffers behind.
  BackgroundDigest digest(hash, kDigestBuffers, kCopyBuffer);
  int64_t total = already;
  // The file is flushed once whole; starting its write-back as it comes lets the disk work
  // while the network does, and leaves that flush only the last stretch.
  int64_t writeBackFrom = already;
  StallWatch watch(stall, Clock::now());
  auto lastByte = Clock::now();
  while (true) {
    if (auto error = context.err()) return fail(*error);
    char* buffer = digest.take();
    auto read = response.readUntil(buffer, digest.bufferSize(), Clock::now() + watch.slice());
    if (!read || !*read || **read == 0) digest.giveBack(buffer);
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
    if (*n == 0) {
      digest.finish();
      return total;
    }
    if (std::fwrite(buffer, 1, *n, file) != *n) {
      int code = errno;
      digest.giveBack(buffer);
      return fail(fileError("write", path, code));
    }
    digest.submit(buffer, *n);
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
    if (limit > 0 && total > limit) {
      digest.finish();
      return total;
    }
    if (watch.stalled(resumed)) return fail(stallError(stall));
  }
}

Status Downloader::fetchWithRetries(const Context& context, const std::string& url, const std::string& partPath,
                                    int64_t size, const ByteCallback& onBytes, const std::string& sha256,
                                    const std::string& token) const {
  std::optional<Error> last;
  int wholeMismatches = 0;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (auto error = context.err()) return fail(*error);
    bool wholeMismatch = false;
    auto result = fetchAttempt(context, url, partPath, size, onBytes, sha256, token, wholeMismatch);
    if (result) return {};
    if (result.error().isCanceled() || result.error().is(ErrorCode::AuthRequired)) return result;
    // The same bytes at the same address would only come again: unless the release has moved
    // on, another whole download cannot pass. Without an answer, one more try at most.
    if (wholeMismatch) {
      ++wholeMismatches;
      auto listed = stillListed ? stillListed(context, sha256) : Result<bool>(fail(result.error()));
      if (listed && *listed) return fail(Error(result.error().message() + kServerFileWrong));
      if (listed) return fail(kReleaseChanged);
      if (auto error = context.err()) return fail(*error);  // the job's own end, not the question's
      if (wholeMismatches >= 2) return result;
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
  bool wholeMismatch = false;
  return fetchAttempt(context, url, partPath, size, onBytes, sha256, token, wholeMismatch);
}

Status Downloader::fetchAttempt(const Context& context, const std::string& url, const std::string& partPath,
                                int64_t size, const ByteCallback& onBytes, const std::string& sha256,
                                const std::string& token, bool& wholeMismatch) const {
  const std::string name = lastPathElement(partPath);
  auto report = [&](int64_t n) {
    if (onBytes) onBytes(n);
  };

  int64_t offset = 0;
  if (auto partial = platform::fileInfo(partPath); partial.type != platform::FileType::Missing) {
    int64_t existing = partial.type == platform::FileType::Regular ? partial.size : 0;
    if (existing == size && size > 0) {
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
  std::FILE* file = nullptr;
  if (offset > 0 && status == 206) {
    if (auto hashed = hashPrefix(partPath, offset, hash); !hashed) return fail(hashed.error());
    file = platform::openStream(partPath, "ab");
  } else if (status != 200) {
    return fail(fmt::format("ошибка загрузки {}: HTTP {}", name, status), answerKind(status));
  } else {
    if (offset > 0) report(-offset);
    offset = 0;
    file = platform::openStream(partPath, "wb");
  }
  if (!file) return fail(fileError("open", partPath, errno));
  platform::reserveSpace(file, size);

  const int64_t startOffset = offset;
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
  auto copied = copyBody(context, response, file, partPath, hash, offset, size, pace, stall, onSilence);
  if (!copied) {
    std::fclose(file);
    return fail(copied.error());
  }
  if (std::fclose(file) != 0) return fail(fileError("close", partPath, errno));
  const int64_t length = *copied;

  if (size > 0 && length < size)
    return fail(fmt::format("поток прерван на {} / {} байт, повторная докачка", length, size));
  if (size > 0 && length > size) {
    (void)platform::removePath(partPath);
    report(-length);
    return fail(fmt::format("неверный размер файла {} (ожидалось {}, получено {})", name, size, length));
  }
  if (asciiEqualFold(hash.finishHex(), sha256)) return {};
  (void)platform::removePath(partPath);
  report(-length);
  wholeMismatch = startOffset == 0;
  return fail(fmt::format("ошибка проверки SHA-256 для {} — файл повреждён", name));
}

}  // namespace dv::updater
