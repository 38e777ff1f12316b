#include "updater/download.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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

Error fileError(std::string_view operation, const std::string& path, int code) {
  return Error(fmt::format("{} {}: {}", operation, path, std::strerror(code)));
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

}  // namespace

Result<int64_t> copyBody(const Context& context, platform::HttpResponse& response, std::FILE* file,
                         const std::string& path, platform::Sha256& hash, int64_t already, int64_t limit,
                         const ChunkCallback& afterChunk) {
  // This thread receives and writes; the digest follows on its own thread a few buffers behind.
  BackgroundDigest digest(hash, kDigestBuffers, kCopyBuffer);
  int64_t total = already;
  // The file is flushed once whole; starting its write-back as it comes lets the disk work
  // while the network does, and leaves that flush only the last stretch.
  int64_t writeBackFrom = already;
  while (true) {
    if (auto error = context.err()) return fail(*error);
    char* buffer = digest.take();
    auto n = response.read(buffer, digest.bufferSize());
    if (!n || *n == 0) digest.giveBack(buffer);
    if (!n) return fail(n.error());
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
    if (limit > 0 && total > limit) {
      digest.finish();
      return total;
    }
  }
}

Status Downloader::fetchWithRetries(const Context& context, const std::string& url, const std::string& partPath,
                                    int64_t size, const ByteCallback& onBytes, const std::string& sha256,
                                    const std::string& token) const {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (auto error = context.err()) return fail(*error);
    auto result = fetchResumable(context, url, partPath, size, onBytes, sha256, token);
    if (result) return {};
    if (result.error().isCanceled() || result.error().message() == "AUTH_REQUIRED") return result;
    last = result.error();
    if (!context.sleepFor(retryDelayUnit * attempt)) return fail(*context.err());
  }
  return fail(*last);
}

Status Downloader::fetchResumable(const Context& context, const std::string& url, const std::string& partPath,
                                  int64_t size, const ByteCallback& onBytes, const std::string& sha256,
                                  const std::string& token) const {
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
  if (status == 401 || status == 403) return fail("AUTH_REQUIRED");

  platform::Sha256 hash;
  std::FILE* file = nullptr;
  if (offset > 0 && status == 206) {
    if (auto hashed = hashPrefix(partPath, offset, hash); !hashed) return fail(hashed.error());
    file = platform::openStream(partPath, "ab");
  } else if (status != 200) {
    return fail(fmt::format("ошибка загрузки {}: HTTP {}", name, status));
  } else {
    if (offset > 0) report(-offset);
    offset = 0;
    file = platform::openStream(partPath, "wb");
  }
  if (!file) return fail(fileError("open", partPath, errno));

  auto windowStart = Clock::now();
  int64_t windowBytes = 0;
  auto copied = copyBody(context, response, file, partPath, hash, offset, size, [&](size_t n, int64_t total) -> Status {
    report(static_cast<int64_t>(n));
    if (size > 0 && total > size) return {};  // the copy stops here; nothing to pace
    int64_t limit = speedLimitBps.load();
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
  });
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
  return fail(fmt::format("ошибка проверки SHA-256 для {} — файл повреждён", name));
}

}  // namespace dv::updater
