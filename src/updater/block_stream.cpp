/*
 * Hashes a download's blocks on worker threads while one producer receives the bytes. The producer
 * loops over take(), room() and submit(); a worker hashes each piece, returns its buffer to the
 * free list and records a verdict at the block's last piece. finish() drains the queues, joins the
 * workers and sums up the verdicts. One mutex guards the queues, the free list, the verdicts and
 * the stop flags, while the stream position belongs to the producer alone.
 */
#include "updater/block_stream.h"

#include <algorithm>

#include "platform/crypto.h"

namespace dv::updater {

namespace {

// The size of the HTTP client's chunks: a read rarely fills more.
constexpr size_t kBufferSize = 64 * 1024;
// Enough buffers for a block in every worker and one filling; a map of very large blocks is
// checked with fewer cores at once rather than with more memory.
constexpr size_t kMinBuffers = 8;
constexpr size_t kMaxBuffers = 64;

}  // namespace

// An unknown core count of 0 is raised to 1 first, since 0 - 1 would wrap around in unsigned
// arithmetic. Two cores give 2 workers, eight give 3.
unsigned streamCheckWorkers() {
  const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
  return std::clamp(cores - 1, 2u, 3u);
}

// The map is kept by reference and must outlive this object. Blocks of 1 MiB take 16 buffers each,
// so three workers get 16 * 4 = 64 buffers, 4 MiB in all.
StreamBlockCheck::StreamBlockCheck(const BlockMap& map, int64_t from, unsigned workers)
    : map_(map), from_(from), position_(from) {
  const int64_t firstBlock = from / map.blockSize();
  verdicts_.assign(static_cast<size_t>(std::max<int64_t>(map.blocks() - firstBlock, 0)), 0);
  workers = std::max(workers, 1u);
  const size_t perBlock = static_cast<size_t>((map.blockSize() + kBufferSize - 1) / kBufferSize);
  const size_t buffers = std::clamp(perBlock * (workers + 1), kMinBuffers, kMaxBuffers);
  for (size_t i = 0; i < buffers; ++i) {
    storage_.push_back(std::make_unique_for_overwrite<char[]>(kBufferSize));
    free_.push_back(storage_.back().get());
  }
  for (unsigned i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>());
  // Threads start last, when the verdicts and buffers they use are in place.
  for (auto& worker : workers_) worker->thread = std::thread([this, &worker = *worker] { run(worker); });
}

StreamBlockCheck::~StreamBlockCheck() { stop(true); }

char* StreamBlockCheck::take() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [this] { return !free_.empty(); });
  char* buffer = free_.back();
  free_.pop_back();
  return buffer;
}

size_t StreamBlockCheck::room() const {
  if (position_ >= map_.fileSize()) return kBufferSize;
  const int64_t block = position_ / map_.blockSize();
  const int64_t left = map_.blockOffset(block) + map_.blockLength(block) - position_;
  return static_cast<size_t>(std::min<int64_t>(left, kBufferSize));
}

// `size` must not exceed room(): a piece running over the block's end would never be marked last,
// and the block would get no verdict.
void StreamBlockCheck::submit(char* buffer, size_t size) {
  const int64_t block = position_ / map_.blockSize();
  if (position_ >= map_.fileSize() || size == 0) {
    // Bytes past the end: the download's own size check refuses them.
    position_ += static_cast<int64_t>(size);
    giveBack(buffer);
    return;
  }
  position_ += static_cast<int64_t>(size);
  const bool last = position_ == map_.blockOffset(block) + map_.blockLength(block);
  // Choosing the worker by block number sends all pieces of a block to one queue, in stream order,
  // as a running digest needs.
  Worker& worker = *workers_[static_cast<size_t>(block) % workers_.size()];
  {
    std::lock_guard lock(mutex_);
    worker.queue.push_back({buffer, size, block, last});
  }
  worker.wake.notify_one();
}

void StreamBlockCheck::giveBack(char* buffer) {
  std::lock_guard lock(mutex_);
  free_.push_back(buffer);
}

// With `from` at block 3 and verdicts {1,1,2,1}, goodEnd is the offset of block 5 and firstBad is
// 5. The cap at the file size matters when the last block is a short one.
StreamBlockCheck::Outcome StreamBlockCheck::finish() {
  stop(false);
  Outcome outcome;
  const int64_t firstBlock = from_ / map_.blockSize();
  size_t good = 0;
  while (good < verdicts_.size() && verdicts_[good] == 1) ++good;
  outcome.goodEnd = std::min(map_.fileSize(), map_.blockOffset(firstBlock + static_cast<int64_t>(good)));
  if (auto bad = std::ranges::find(verdicts_, 2); bad != verdicts_.end())
    outcome.firstBad = firstBlock + (bad - verdicts_.begin());
  return outcome;
}

void StreamBlockCheck::stop(bool drop) {
  {
    // Set under the mutex so that a worker between testing its condition and going to sleep cannot
    // miss the wakeup.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropping_ = dropping_ || drop;
  }
  for (auto& worker : workers_) worker->wake.notify_one();
  for (auto& worker : workers_)
    if (worker->thread.joinable()) worker->thread.join();
}

void StreamBlockCheck::run(Worker& worker) {
  // Each worker's blocks reach it whole and in order: one digest at a time.
  std::unique_ptr<platform::Sha256> digest;
  int64_t digestBlock = -1;
  std::unique_lock lock(mutex_);
  for (;;) {
    worker.wake.wait(lock, [&] { return !worker.queue.empty() || stopping_; });
    // Without dropping, a worker leaves only once its queue is empty, which is how finish() gets
    // every queued piece hashed.
    if (dropping_ || worker.queue.empty()) return;
    Piece piece = worker.queue.front();
    worker.queue.pop_front();
    // Hashing runs unlocked, so the producer and the other workers carry on meanwhile.
    lock.unlock();
    if (piece.block != digestBlock) {
      digest = std::make_unique<platform::Sha256>();
      digestBlock = piece.block;
    }
    digest->update(piece.buffer, piece.size);
    std::optional<bool> matched;
    if (piece.last) {
      matched = map_.matchesDigest(piece.block, digest->finish());
      digest.reset();
      digestBlock = -1;
    }
    lock.lock();
    if (matched) {
      verdicts_[static_cast<size_t>(piece.block - from_ / map_.blockSize())] = *matched ? 1 : 2;
      if (!*matched) failed_ = true;
    }
    // Returned only after hashing, since the producer may overwrite the buffer as soon as it is
    // free.
    free_.push_back(piece.buffer);
    freed_.notify_one();
  }
}

}  // namespace dv::updater
