/*
 * Computes SHA-256 either in one loop on the caller's thread or on a worker thread fed with
 * buffers. With the worker, a buffer circulates: take() removes it from free_, the producer fills
 * it, submit() queues it, and run() digests it and puts it back in free_. One mutex guards both
 * lists and the two stop flags. The digest may be read only after finish() has returned.
 */
#include "updater/hashing.h"

#include <memory>

#include "platform/crypto.h"
#include "platform/file_reader.h"

namespace dv::updater {

namespace {
// Large enough that the per-call overhead vanishes next to the digest itself.
constexpr size_t kHashBufferSize = 1 << 20;
}  // namespace

Result<FileDigest> FileSHA256(const std::string& path) { return FileSHA256(path, Context()); }

Result<FileDigest> FileSHA256(const std::string& path, const Context& context) {
  auto reader = platform::FileReader::open(path);
  if (!reader) return fail(reader.error());
  auto buffer = std::make_unique_for_overwrite<char[]>(kHashBufferSize);
  platform::Sha256 digest;
  int64_t total = 0;
  for (;;) {
    if (auto error = context.err()) return fail(*error);
    auto n = reader->read(buffer.get(), kHashBufferSize);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    digest.update(buffer.get(), *n);
    total += static_cast<int64_t>(*n);
  }
  return FileDigest{digest.finishHex(), total};
}

BackgroundDigest::BackgroundDigest(platform::Sha256& digest, size_t buffers, size_t bufferSize)
    : digest_(digest), bufferSize_(bufferSize) {
  for (size_t i = 0; i < buffers; ++i) {
    storage_.push_back(std::make_unique_for_overwrite<char[]>(bufferSize));
    free_.push_back(storage_.back().get());
  }
  thread_ = std::thread([this] { run(); });
}

BackgroundDigest::~BackgroundDigest() {
  {
    std::lock_guard lock(mutex_);
    dropping_ = true;
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

char* BackgroundDigest::take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !free_.empty(); });
  char* buffer = free_.back();
  free_.pop_back();
  return buffer;
}

void BackgroundDigest::submit(char* buffer, size_t size) {
  {
    std::lock_guard lock(mutex_);
    queued_.emplace_back(buffer, size);
  }
  // Producer and worker wait on the same condition variable with different conditions, so waking
  // just one thread could wake the wrong one.
  changed_.notify_all();
}

void BackgroundDigest::giveBack(char* buffer) {
  {
    std::lock_guard lock(mutex_);
    free_.push_back(buffer);
  }
  changed_.notify_all();
}

void BackgroundDigest::finish() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is never cleared, so a buffer submitted after this call is never digested.
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundDigest::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !queued_.empty() || stopping_; });
    // finish() sets only stopping_, so the queue is drained before the thread ends; the destructor
    // also sets dropping_, which ends it with buffers still queued.
    if (dropping_ || queued_.empty()) return;
    auto [buffer, size] = queued_.front();
    queued_.erase(queued_.begin());
    // The buffer is now in neither list, so it can be hashed unlocked while the producer goes on
    // taking and submitting others.
    lock.unlock();
    digest_.update(buffer, size);
    lock.lock();
    free_.push_back(buffer);
    changed_.notify_all();
  }
}

}  // namespace dv::updater
