// Flushes downloaded files to the disk on a thread of its own while the next file downloads:
// the download's thread never waits for a disk flush, and the run waits only once, before the
// first file is moved into place. The first failure is kept and every later flush skipped.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/error.h"

namespace dv::updater {

class FlushWorker {
 public:
  using Flush = std::function<Status()>;

  FlushWorker() = default;
  FlushWorker(const FlushWorker&) = delete;
  FlushWorker& operator=(const FlushWorker&) = delete;
  // A run that ends early still waits for the flush in progress: it must not outlive its files.
  ~FlushWorker() { (void)finish(); }

  void add(Flush flush) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(flush));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_one();
  }

  // Waits for every flush handed over so far; the first failure, if any.
  Status finish() {
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    finishing_ = false;
    return failure_ ? Status(fail(*failure_)) : Status();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return !queue_.empty() || finishing_; });
      if (queue_.empty()) return;
      Flush flush = std::move(queue_.front());
      queue_.pop_front();
      if (failure_) continue;
      lock.unlock();
      Status done = flush();
      lock.lock();
      if (!done && !failure_) failure_ = done.error();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Flush> queue_;
  std::optional<Error> failure_;
  bool finishing_ = false;
  std::thread thread_;
};

}  // namespace dv::updater
