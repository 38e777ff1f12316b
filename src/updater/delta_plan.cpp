#include "updater/delta_plan.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "core/text.h"
#include "updater/engine.h"
#include "updater/hashing.h"
#include "updater/install_paths.h"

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
  std::error_code error;
  auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return {};
  if (!std::filesystem::is_regular_file(status)) return {LocalFile::Unusable, 0};
  auto size = std::filesystem::file_size(path, error);
  if (error) return {LocalFile::Unusable, 0};
  return {LocalFile::Present, static_cast<int64_t>(size)};
}

enum class Verdict { Skipped, Missing, Corrupted };

// Digests files on up to one thread per core while the planning thread walks the manifest.
// At most `limit` digests are queued or running, so the walk (and its per-entry report) stays
// just ahead of the work done. Verdicts land in the entry's own slot: the order of completion
// never shows in the plan.
class DigestWorkers {
 public:
  DigestWorkers(const Context& context, std::vector<Verdict>& verdicts)
      : verdicts_(verdicts), limit_(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxWorkers)) {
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

  void add(size_t index, std::string path, std::string expected) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back({index, std::move(path), std::move(expected)});
      ++inFlight_;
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
    std::string expected;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !jobs_.empty() || closing_; });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      auto digest = FileSHA256(job.path, context_);
      bool cut = !digest && context_.done();
      Verdict verdict = digest && asciiEqualFold(digest->hex, job.expected) ? Verdict::Skipped : Verdict::Corrupted;
      lock.lock();
      verdicts_[job.index] = verdict;
      interrupted_ = interrupted_ || cut;
      --inFlight_;
      changed_.notify_all();
    }
  }

  Context context_;  // ends with the planning's context, or when planning stops early
  CancelFunc stop_;
  std::vector<Verdict>& verdicts_;
  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  size_t inFlight_ = 0;
  bool interrupted_ = false;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

Result<DeltaPlan> Engine::PlanDelta(const Context& context, const std::string& installDir,
                                    const ReleaseManifest& manifest, const PlanFileCallback& onFile) const {
  DeltaPlan plan;
  const int total = static_cast<int>(manifest.Files.size());
  std::vector<Verdict> verdicts(manifest.Files.size(), Verdict::Missing);
  {
    DigestWorkers workers(context, verdicts);
    for (int index = 0; index < total; ++index) {
      const FileEntry& entry = manifest.Files[static_cast<size_t>(index)];
      workers.waitForRoom();
      if (auto done = context.check(); !done) return fail(done.error());
      plan.TotalSize += entry.Size;
      if (onFile) onFile(index, total, entry.Path);
      auto local = safeInstallJoin(installDir, entry.Path);
      if (!local) return fail(local.error());

      Verdict& verdict = verdicts[static_cast<size_t>(index)];
      LocalQuery query = queryLocal(*local);
      if (query.kind == LocalFile::Missing)
        verdict = Verdict::Missing;
      else if (entry.PreserveIfExists)
        verdict = Verdict::Skipped;
      else if (query.kind == LocalFile::Unusable || query.size != entry.Size)  // size first: no read when it differs
        verdict = Verdict::Corrupted;
      else
        workers.add(static_cast<size_t>(index), *local, entry.SHA256);
    }
    if (!workers.waitAll()) return fail(*context.err());
  }

  for (size_t index = 0; index < verdicts.size(); ++index) {
    const FileEntry& entry = manifest.Files[index];
    if (verdicts[index] == Verdict::Skipped) {
      plan.Skipped.push_back(entry);
      continue;
    }
    plan.ToDownload.push_back(entry);
    plan.DownloadSize += entry.Size;
    ++(verdicts[index] == Verdict::Missing ? plan.Missing : plan.Corrupted);
  }
  if (onFile) onFile(total, total, "");
  return plan;
}

}  // namespace dv::updater
