/*
 * Compares a file with its block map and replaces only the blocks that differ. scanBlocks hashes
 * on several threads and yields a damage flag per block; mendByBlocks groups the flagged blocks
 * into runs, fetches each run with a Range request through fetchRun, and finally confirms the
 * whole file's SHA-256. Maps come from a store in the install folder, which loadBlockMap fills and
 * digestByStoredMap only reads. A cut connection is retried from the first block not yet written,
 * while a wrong answer or a block that fails the map ends the mend.
 */
#include "updater/block_repair.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/path_rules.h"
#include "core/text.h"
#include "platform/block_file.h"
#include "platform/system.h"
#include "updater/hashing.h"
#include "updater/server_link.h"

namespace dv::updater {

namespace {

// Cuts are counted over all runs of one file, not per request: the sixth one ends the mend.
constexpr int kAttempts = 6;
constexpr size_t kReadChunk = 64 * 1024;

// hardware_concurrency() may return 0 when the count is unknown; the lower bound turns that into
// two threads.
unsigned hashingThreads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

// Hashes every block of `file` from `first` on several threads (the blocks before it count as
// matching); a block that matches is also written to `copyTo` when given. Each thread reads
// its own blocks, so one large file uses every core.
Result<std::vector<bool>> scanBlocks(const Context& context, const platform::BlockFile& file, const BlockMap& map,
                                     platform::BlockFile* copyTo, unsigned threadCount = 0, int64_t first = 0) {
  // Threads claim block numbers from the shared counter `next`, so a slow read holds up one thread
  // and not a fixed share of the file. Blocks start out as damaged and are cleared only on a
  // match, so a short read needs no handling of its own.
  const int64_t count = map.blocks();
  first = std::clamp<int64_t>(first, 0, count);
  // One char per block, not vector<bool>: threads write neighbouring elements at the same time,
  // and packed bits would share a byte and race.
  std::vector<char> damaged(static_cast<size_t>(count), 1);
  std::fill_n(damaged.begin(), first, 0);
  std::atomic<int64_t> next{first};
  std::mutex errorMutex;
  std::optional<Error> firstError;
  auto stop = [&](Error error) {
    std::lock_guard lock(errorMutex);
    // Only the first error is reported; later ones are often just its consequences in other
    // threads.
    if (!firstError) firstError = std::move(error);
    // Moving the counter to the end makes the other threads leave their loops at the next claim,
    // after finishing the block in hand.
    next = count;
  };
  auto work = [&] {
    std::vector<char> buffer(static_cast<size_t>(map.blockSize()));
    for (int64_t block; (block = next.fetch_add(1)) < count;) {
      if (auto error = context.err()) return stop(*error);
      const size_t length = static_cast<size_t>(map.blockLength(block));
      auto got = file.readAt(map.blockOffset(block), buffer.data(), length);
      if (!got) return stop(got.error());
      // A short read means the file ends inside or before this block, so it stays marked as
      // damaged.
      if (*got != length || !map.matches(block, buffer.data(), length)) continue;
      damaged[static_cast<size_t>(block)] = 0;
      if (copyTo)
        if (auto copied = copyTo->writeAt(map.blockOffset(block), buffer.data(), length); !copied)
          return stop(copied.error());
    }
  };
  std::vector<std::thread> threads;
  // No more threads than blocks left to check. With none left this is 0, and the calling thread's
  // work() returns at once.
  const unsigned wanted =
      static_cast<unsigned>(std::min<int64_t>(threadCount > 0 ? threadCount : hashingThreads(), count - first));
  // Starts at 1 because the calling thread is itself one of the workers.
  for (unsigned i = 1; i < wanted; ++i) threads.emplace_back(work);
  work();
  for (auto& thread : threads) thread.join();
  // Read without the mutex: every thread that could set it has been joined.
  if (firstError) return fail(*firstError);
  return std::vector<bool>(damaged.begin(), damaged.end());
}

// Paces the bytes of one mend to the live speed limit, read at every chunk.
class Pacer {
 public:
  explicit Pacer(const std::atomic<int64_t>& limit) : limit_(limit), start_(Clock::now()) {}
  // Sleeps until the bytes counted in the current window are due at the limit. At 1,000,000 bytes
  // per second, a first chunk of 65,536 bytes is due 65.5 ms after the start, so a chunk that
  // arrived in 20 ms waits about 45 ms more. A limit of zero or less means no pacing.
  Status pace(const Context& context, size_t bytes) {
    const int64_t limit = limit_.load();
    if (limit <= 0) return {};
    bytes_ += static_cast<int64_t>(bytes);
    auto target = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(bytes_) / limit * 1e9));
    // sleepFor gives false when the context ends during the wait, and that error is passed on.
    if (auto elapsed = Clock::now() - start_; elapsed < target && !context.sleepFor(target - elapsed))
      return fail(*context.err());
    // A new window starts after a second, so time lost in a stall is not saved up and spent later
    // as a burst above the limit, and a changed limit is not applied to long past traffic.
    if (Clock::now() - start_ > std::chrono::seconds(1)) {
      start_ = Clock::now();
      bytes_ = 0;
    }
    return {};
  }

 private:
  const std::atomic<int64_t>& limit_;
  Clock::time_point start_;
  int64_t bytes_ = 0;
};

// Consecutive damaged blocks, fetched with one request: [first, last].
struct Run {
  int64_t first, last;
};

// Flags {0,1,1,0,1} become the runs {1,2} and {4,4}: two requests instead of three.
std::vector<Run> runsOf(const std::vector<bool>& damaged) {
  std::vector<Run> runs;
  for (int64_t block = 0; block < static_cast<int64_t>(damaged.size()); ++block) {
    if (!damaged[static_cast<size_t>(block)]) continue;
    if (!runs.empty() && runs.back().last == block - 1)
      runs.back().last = block;
    else
      runs.push_back({block, block});
  }
  return runs;
}

// How one request for a run ended.
enum class RunEnd { Done, Cut };

// Fetches a run's blocks, checks each against the map and writes it. A block that arrives is
// kept even when the body is cut later: `run.first` moves past it. Fails (no retry helps) when
// the server answers other than with exactly the range asked for, or with bytes the map refuses.
Result<RunEnd> fetchRun(const BlockWork& work, const std::string& url, const std::string& name, const BlockMap& map,
                        Run& run, platform::BlockFile& target, Pacer& pacer, const ByteCallback& onBytes,
                        int64_t& fetched) {
  const int64_t from = map.blockOffset(run.first);
  // The end of an HTTP range is inclusive, hence the -1. With blocks of 1000 bytes and a file of
  // 2500, the run {1,2} asks for bytes=1000-2499, the last block being only 500 long.
  const int64_t to = map.blockOffset(run.last) + map.blockLength(run.last) - 1;
  platform::HttpRequest request;
  request.url = url;
  SetAuthHeaders(request, work.token);
  request.setHeader("Range", fmt::format("bytes={}-{}", from, to));
  auto sent = work.downloads.http->send(work.context, request);
  if (!sent) {
    // A cancel must end the mend; any other failure to send counts as a cut, which the caller
    // retries.
    if (sent.error().isContextError()) return fail(sent.error());
    return RunEnd::Cut;
  }
  auto& response = **sent;
  if (response.status() == 401 || response.status() == 403) return authRequired();
  // A server that ignores the range (200) or answers another one cannot be read by block.
  const std::string expected = fmt::format("bytes {}-{}/{}", from, to, map.fileSize());
  if (response.status() != 206 || trimSpace(response.header("Content-Range")) != expected)
    return fail(fmt::format("сервер не отдал часть файла {} (HTTP {})", name, response.status()),
                answerKind(response.status()));
  std::vector<char> block(static_cast<size_t>(map.blockSize()));
  while (run.first <= run.last) {
    const size_t length = static_cast<size_t>(map.blockLength(run.first));
    for (size_t have = 0; have < length;) {
      if (auto error = work.context.err()) return fail(*error);
      auto n = response.read(block.data() + have, std::min(kReadChunk, length - have));
      if (!n && n.error().isContextError()) return fail(n.error());
      // A read error and a body that ends early are treated alike. The bytes of the unfinished
      // block are dropped, and the next request asks for that block from its start.
      if (!n || *n == 0) return RunEnd::Cut;
      have += *n;
      // Paced after each read, so the delay holds back the next read.
      if (auto paced = pacer.pace(work.context, *n); !paced) return fail(paced.error());
    }
    // Checked before writing, so refused bytes never reach the target.
    if (!map.matches(run.first, block.data(), length))
      return fail(fmt::format("блок {} файла {} не совпал с картой блоков", run.first, name));
    if (auto written = target.writeAt(map.blockOffset(run.first), block.data(), length); !written)
      return fail(written.error());
    fetched += static_cast<int64_t>(length);
    if (onBytes) onBytes(static_cast<int64_t>(length));
    // Advanced only after the write succeeded: a retry builds its range from run.first, and would
    // skip a block if this moved earlier.
    ++run.first;
  }
  return RunEnd::Done;
}

}  // namespace

namespace {
// The digest is lowercased so that both spellings of the same hex digest lead to one stored file.
std::string storedMapPath(const std::string& installDir, const BlockMapRef& ref) {
  return platform::joinPath(platform::joinPath(installDir, kBlockMapFolder), asciiLowerString(ref.SHA256));
}

std::optional<BlockMap> storedMap(const std::string& installDir, const FileEntry& entry) {
  if (!usableBlockMap(entry)) return std::nullopt;
  const std::string path = storedMapPath(installDir, *entry.BlockMap);
  if (!platform::pathExists(path)) return std::nullopt;
  if (auto bytes = platform::readFile(path, static_cast<size_t>(entry.BlockMap->Size) + 1))
    if (auto map = BlockMap::check(std::move(*bytes), entry)) return std::move(*map);
  (void)platform::removePath(path);  // a stored map that no longer checks is fetched again
  return std::nullopt;
}
}  // namespace

// Gives the manifest's digest without hashing the file as a whole. A failed or cancelled scan also
// gives nothing, so the caller falls back to reading the whole file. The scan does not look past
// the map's file size, so the caller has to compare the sizes first, as DigestWorkers::digestOf
// does.
std::optional<std::string> digestByStoredMap(const Context& context, const std::string& installDir,
                                             const FileEntry& entry, const std::string& path, unsigned threads) {
  auto map = storedMap(installDir, entry);
  if (!map) return std::nullopt;
  auto damaged = damagedBlocks(context, path, *map, threads);
  if (!damaged) return std::nullopt;
  if (std::ranges::any_of(*damaged, [](bool bad) { return bad; })) return std::string();
  return entry.SHA256;
}

Result<BlockMap> loadBlockMap(const BlockWork& work, const FileEntry& entry) {
  if (!usableBlockMap(entry)) return BlockMap::check({}, entry);
  if (auto stored = storedMap(work.installDir, entry)) return std::move(*stored);
  const BlockMapRef& ref = *entry.BlockMap;
  const std::string store = platform::joinPath(work.installDir, kBlockMapFolder);
  const std::string path = storedMapPath(work.installDir, ref);
  if (auto made = platform::makeDirs(store); !made) return fail(made.error());
  // A map is small: a second attempt rides out a dropped connection; more would only delay
  // the whole file, which works without it.
  const std::string partial = path + ".dvpart";
  Status fetched;
  for (int attempt = 0; attempt < 2; ++attempt) {
    fetched = work.downloads.fetchResumable(work.context, work.server.file(work.origin, ref.URL), partial, ref.Size,
                                            nullptr, ref.SHA256, work.token);
    if (fetched || fetched.error().isContextError()) break;
  }
  if (!fetched) {
    (void)platform::removePath(partial);
    return fail(fetched.error());
  }
  auto bytes = platform::readFile(partial, static_cast<size_t>(ref.Size) + 1);
  if (!bytes) return fail(bytes.error());
  auto map = BlockMap::check(std::move(*bytes), entry);
  // A failed rename does not fail the call: the checked map is already in memory, and only the
  // next run has to fetch it again.
  if (!map || !platform::renamePath(partial, path)) (void)platform::removePath(partial);
  return map;
}

Result<std::vector<bool>> damagedBlocks(const Context& context, const std::string& path, const BlockMap& map,
                                        unsigned threads) {
  auto file = platform::BlockFile::openExisting(path);
  if (!file) return fail(file.error());
  return scanBlocks(context, *file, map, nullptr, threads);
}

Result<int64_t> mendByBlocks(const BlockWork& work, const FileEntry& entry, const BlockMap& map,
                             const std::string& source, const std::string& target,
                             const std::function<void(int64_t)>& onPlanned, const ByteCallback& onBytes) {
  const std::string name = lastPathElement(entry.Path);
  std::optional<platform::BlockFile> from;
  // Mending in place must keep the existing content; a separate target is created and receives its
  // good blocks from the scan below.
  auto opened =
      source == target ? platform::BlockFile::openExisting(target) : platform::BlockFile::create(target, entry.Size);
  if (!opened) return fail(opened.error());
  std::optional<platform::BlockFile> out = std::move(*opened);
  if (source == target) {
    if (auto resized = out->resize(entry.Size); !resized) return fail(resized.error());
  } else {
    auto sourceFile = platform::BlockFile::openExisting(source);
    if (!sourceFile) return fail(sourceFile.error());
    from = std::move(*sourceFile);
  }
  // One pass does both jobs: it finds the damaged blocks and, with a separate source, copies the
  // matching ones to the target.
  auto damaged = scanBlocks(work.context, from ? *from : *out, map, from ? &*out : nullptr);
  if (!damaged) return fail(damaged.error());
  std::vector<Run> runs = runsOf(*damaged);
  int64_t toFetch = 0;
  for (const auto& run : runs)
    for (int64_t block = run.first; block <= run.last; ++block) toFetch += map.blockLength(block);
  if (onPlanned) onPlanned(toFetch);

  const std::string url = work.server.file(work.origin, entry.URL);
  Pacer pacer(work.downloads.speedLimitBps);
  int64_t fetched = 0;
  int cuts = 0;
  // Taken by reference because fetchRun advances run.first; on a copy, each retry would fetch the
  // finished blocks again.
  for (auto& run : runs) {
    while (true) {
      auto ended = fetchRun(work, url, name, map, run, *out, pacer, onBytes, fetched);
      if (!ended) return fail(ended.error());
      if (*ended == RunEnd::Done) break;
      if (++cuts >= kAttempts)
        return fail(fmt::format("не удалось загрузить части файла {}: соединение прерывается", name));
      // The wait grows with each cut: one delay unit after the first, five after the fifth.
      if (!work.context.sleepFor(work.downloads.retryDelayUnit * cuts)) return fail(*work.context.err());
    }
  }
  if (auto flushed = out->flush(); !flushed) return fail(flushed.error());
  // Closes the file before it is opened again by path for the digest.
  out.reset();
  // Every block matched the map; the file's own digest is still the one that says it is whole.
  auto digest = FileSHA256(target, work.context);
  if (!digest) return fail(digest.error());
  if (digest->bytesRead != entry.Size || !asciiEqualFold(digest->hex, entry.SHA256))
    return fail(fmt::format("ошибка проверки SHA-256 для {} — файл повреждён", name));
  return fetched;
}

// With blocks of 1000 bytes, a file of 2500 and a partial of 1700, a good block 0 gives 1000, and
// block 1 would end at 2000, past the partial, so all 1700 bytes stay. If block 0 is bad, the
// result is 0. A partial longer than the file is cut to the file's size when all blocks match.
Result<int64_t> keepGoodLeadingBlocks(const Context& context, const std::string& partial, const BlockMap& map,
                                      int64_t checkedBlocks) {
  auto file = platform::BlockFile::openExisting(partial);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  auto damaged = scanBlocks(context, *file, map, nullptr, 0, checkedBlocks);
  if (!damaged) return fail(damaged.error());
  int64_t keep = 0;
  for (int64_t block = 0; block < map.blocks(); ++block) {
    // The block a pause cut short cannot be checked yet: its bytes stay for the whole file's
    // digest to judge, so a resume never loses what the page already counted.
    if (keep + map.blockLength(block) > *size) {
      keep = *size;
      break;
    }
    // Must come after the length test: the scan flags an incomplete block as damaged too, and its
    // bytes would be cut away here.
    if ((*damaged)[static_cast<size_t>(block)]) break;
    keep += map.blockLength(block);
  }
  keep = std::min(keep, *size);
  if (keep < *size)
    if (auto cut = file->resize(keep); !cut) return fail(cut.error());
  return keep;
}

}  // namespace dv::updater
