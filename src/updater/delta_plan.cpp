#include "updater/delta_plan.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "core/text.h"
#include "platform/system.h"
#include "updater/block_repair.h"
#include "updater/hashing.h"
#include "updater/install_paths.h"
#include "updater/patch_apply.h"

namespace dv::updater {

namespace {

enum class LocalFile { Missing, Present, Unusable };

struct LocalQuery {
  LocalFile kind = LocalFile::Missing;
  int64_t size = 0;
};

// A failed query and a folder both mean nothing usable stands at the path. Anything else that
// is not a regular file (a pipe, a device) is decided on its type alone and never opened: a
// named pipe would block the reader until someone writes to it.
LocalQuery queryLocal(const std::string& path) {
  auto local = platform::fileInfo(path);
  if (local.type == platform::FileType::Missing || local.type == platform::FileType::Folder) return {};
  if (local.type != platform::FileType::Regular) return {LocalFile::Unusable, 0};
  return {LocalFile::Present, local.size};
}

enum class Verdict { Skipped, Missing, Corrupted };

// What planning decided for one entry; `patch` indexes the entry's patch list, -1 for none.
struct Decision {
  Verdict verdict = Verdict::Missing;
  int patch = -1;
};

// The patch's digest also names its partial file, so it must be a digest and nothing else.
bool isSha256Hex(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// A patch the launcher can use: its format, an old file small enough for the decoder's window,
// and a patch smaller than the file, or downloading it would gain nothing.
bool usablePatch(const FilePatch& patch, const FileEntry& entry) {
  return patch.Format == kZstdPatchFormat && patch.FromSize >= 0 && patch.Size > 0 && patch.Size < entry.Size &&
         isSha256Hex(patch.SHA256) && patchWindowLog(patch.FromSize, entry.Size) >= 0;
}

// Whether some usable patch applies to an installed file of this size: only then is a file of
// the wrong size worth reading.
bool patchMayApply(const FileEntry& entry, int64_t localSize) {
  return std::ranges::any_of(
      entry.Patches, [&](const FilePatch& patch) { return patch.FromSize == localSize && usablePatch(patch, entry); });
}

// The entry's verdict from the installed file's digest: in order, or replaced through the
// smallest usable patch made from exactly this file, or whole.
Decision decide(const FileEntry& entry, int64_t localSize, const std::string& digest) {
  if (localSize == entry.Size && asciiEqualFold(digest, entry.SHA256)) return {Verdict::Skipped};
  Decision decision{Verdict::Corrupted};
  for (size_t i = 0; i < entry.Patches.size(); ++i) {
    const FilePatch& patch = entry.Patches[i];
    if (patch.FromSize != localSize || !usablePatch(patch, entry) || !asciiEqualFold(digest, patch.FromSHA256))
      continue;
    if (decision.patch < 0 || patch.Size < entry.Patches[static_cast<size_t>(decision.patch)].Size)
      decision.patch = static_cast<int>(i);
  }
  return decision;
}

// Digests files on up to one thread per core while the planning thread walks the manifest.
// At most `limit` digests are queued or running, so the walk (and its per-entry report) stays
// just ahead of the work done. Decisions land in the entry's own slot: the order of completion
// never shows in the plan.
class DigestWorkers {
 public:
  DigestWorkers(const Context& context, const std::string& installDir, std::vector<Decision>& decisions,
                const PlanOptions& options)
      : installDir_(installDir),
        decisions_(decisions),
        options_(options),
        limit_(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxWorkers)) {
    std::tie(context_, stop_) = withCancel(context);
  }
  // Planning that stops early (a refused path, a cancel) does not wait for files still queued
  // or being read: they are dropped or cut short.
  ~DigestWorkers() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      jobs_.clear();
    }
    stop_();
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  DigestWorkers(const DigestWorkers&) = delete;
  DigestWorkers& operator=(const DigestWorkers&) = delete;

  // Blocks until another digest may be added. Digests end early once the context is done.
  void waitForRoom() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return inFlight_ < limit_; });
  }

  // `entry` must outlive the workers. `stamp` is the file's as planning saw it.
  void add(size_t index, std::string path, const FileEntry& entry, const platform::FileStamp& stamp) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back({index, std::move(path), &entry, stamp});
      ++inFlight_;
      inFlightBytes_ += std::max<int64_t>(0, stamp.size);
      // Threads start only when there is work for them: plans that read nothing start none.
      if (threads_.size() < limit_ && threads_.size() < inFlight_) threads_.emplace_back([this] { run(); });
    }
    changed_.notify_all();
  }

  // Blocks until every added digest has ended. False when one was cut short by the context.
  bool waitAll() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return inFlight_ == 0; });
    return !interrupted_;
  }

 private:
  static constexpr size_t kMaxWorkers = 16;
  struct Job {
    size_t index;
    std::string path;
    const FileEntry* entry;
    platform::FileStamp stamp;
  };

  void run() {
    if (options_.background) platform::useBackgroundPriority();
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !jobs_.empty() || closing_; });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      // The file's share of the cores by its share of the bytes being read beside it: one large
      // file beside a few small ones keeps every core, several alike share them.
      const int64_t size = std::max<int64_t>(0, job.stamp.size);
      const unsigned threads = static_cast<unsigned>(
          std::clamp<int64_t>(std::llround(static_cast<double>(limit_) * static_cast<double>(size) /
                                           static_cast<double>(std::max<int64_t>(1, inFlightBytes_))),
                              1, static_cast<int64_t>(limit_)));
      lock.unlock();
      auto digest = digestOf(job, threads);
      bool cut = !digest && context_.done();
      Decision decision = digest ? decide(*job.entry, job.stamp.size, digest->hex) : Decision{Verdict::Corrupted};
      // A file that changed while it was read is not remembered: its digest may match neither.
      // A file found damaged by its blocks has no digest to remember.
      if (digest && !digest->hex.empty() && options_.cache && platform::fileStamp(job.path) == job.stamp)
        options_.cache->record(job.entry->Path, job.stamp, digest->hex);
      lock.lock();
      decisions_[job.index] = decision;
      interrupted_ = interrupted_ || cut;
      --inFlight_;
      inFlightBytes_ -= size;
      changed_.notify_all();
    }
  }

  // A file with a good block map in the folder is checked by its blocks on the cores that the
  // other files being read leave free; the background pass keeps to one core per file.
  Result<FileDigest> digestOf(const Job& job, unsigned threads) {
    if (!options_.background && job.stamp.size == job.entry->Size && !patchMayApply(*job.entry, job.stamp.size))
      if (auto byBlocks = digestByStoredMap(context_, installDir_, *job.entry, job.path, threads);
          byBlocks && !context_.done())
        return FileDigest{*byBlocks, job.stamp.size};
    return FileSHA256(job.path, context_);
  }

  const std::string& installDir_;
  Context context_;  // ends with the planning's context, or when planning stops early
  CancelFunc stop_;
  std::vector<Decision>& decisions_;
  const PlanOptions& options_;
  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  size_t inFlight_ = 0;
  int64_t inFlightBytes_ = 0;  // the sizes of the files queued or being read
  bool interrupted_ = false;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

Result<DeltaPlan> planDelta(const Context& context, const std::string& installDir, const ReleaseManifest& manifest,
                            const PlanFileCallback& onFile, const PlanOptions& options) {
  DeltaPlan plan;
  const int total = static_cast<int>(manifest.Files.size());
  std::vector<Decision> decisions(manifest.Files.size());
  std::vector<bool> unverified(manifest.Files.size());
  {
    DigestWorkers workers(context, installDir, decisions, options);
    for (int index = 0; index < total; ++index) {
      const FileEntry& entry = manifest.Files[static_cast<size_t>(index)];
      workers.waitForRoom();
      if (auto done = context.check(); !done) return fail(done.error());
      plan.TotalSize += entry.Size;
      if (onFile) onFile(index, total, entry.Path);
      auto local = safeInstallJoin(installDir, entry.Path);
      if (!local) return fail(local.error());

      Decision& decision = decisions[static_cast<size_t>(index)];
      LocalQuery query = queryLocal(*local);
      if (query.kind == LocalFile::Missing) {
        decision.verdict = Verdict::Missing;
      } else if (entry.PreserveIfExists) {
        decision.verdict = Verdict::Skipped;
      } else if (query.kind == LocalFile::Unusable) {  // NOLINT(bugprone-branch-clone): three reasons, one verdict
        decision.verdict = Verdict::Corrupted;
      } else if (query.size != entry.Size && !patchMayApply(entry, query.size)) {
        // Size first: a file of another size is read only when a patch was made from that size.
        decision.verdict = Verdict::Corrupted;
      } else if (auto stamp = platform::fileStamp(*local); !stamp) {
        decision.verdict = Verdict::Corrupted;  // gone or replaced since the query
      } else if (auto known = options.cache && options.hashing != Hashing::Everything
                                  ? options.cache->digest(entry.Path, *stamp)
                                  : std::nullopt) {
        decision = decide(entry, stamp->size, *known);
      } else if (options.hashing == Hashing::Never) {
        // Not read: a file of the right size passes unverified, any other is not usable as it is.
        decision.verdict = stamp->size == entry.Size ? Verdict::Skipped : Verdict::Corrupted;
        unverified[static_cast<size_t>(index)] = stamp->size == entry.Size;
      } else {
        workers.add(static_cast<size_t>(index), *local, entry, *stamp);
      }
    }
    if (!workers.waitAll()) return fail(*context.err());
  }

  for (size_t index = 0; index < decisions.size(); ++index) {
    const FileEntry& entry = manifest.Files[index];
    const Decision& decision = decisions[index];
    if (decision.verdict == Verdict::Skipped) {
      plan.Skipped.push_back(entry);
      if (unverified[index]) {
        ++plan.Unverified;
        plan.UnverifiedSize += entry.Size;
      }
      continue;
    }
    plan.ToDownload.push_back(entry);
    if (decision.patch >= 0) {
      const FilePatch& patch = entry.Patches[static_cast<size_t>(decision.patch)];
      plan.Patches.emplace_back(patch);
      plan.DownloadSize += patch.Size;
    } else {
      plan.Patches.emplace_back();
      plan.DownloadSize += entry.Size;
    }
    ++(decision.verdict == Verdict::Missing ? plan.Missing : plan.Corrupted);
  }
  if (onFile) onFile(total, total, "");
  return plan;
}

}  // namespace dv::updater
