// A download checked against its block map while it arrives. The bytes pass in buffers that
// each stay inside one block, and whole blocks are dealt to worker threads in turn, so the
// check runs on as many cores as it has workers while the producer receives the next bytes.
// Memory is a fixed set of buffers: when the workers fall behind, take() waits, slowing the
// producer instead of growing a queue. One producer thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "updater/block_map.h"

namespace dv::updater {

// The workers that hash a download's blocks as they arrive: every core but the one receiving,
// at least two and at most three (their buffers are the download's memory: a block each, and
// one filling).
unsigned streamCheckWorkers();

class StreamBlockCheck {
 public:
  // Checks the map's file as it streams from `from`, the first byte of a block.
  StreamBlockCheck(const BlockMap& map, int64_t from, unsigned workers = streamCheckWorkers());
  // Stops the workers; blocks still queued are left unchecked.
  ~StreamBlockCheck();
  StreamBlockCheck(const StreamBlockCheck&) = delete;
  StreamBlockCheck& operator=(const StreamBlockCheck&) = delete;

  // A free buffer. Blocks while every buffer waits to be checked.
  char* take();
  // The most the next buffer may carry: the rest of the block at hand (a whole buffer past the
  // file's end, where nothing is checked).
  size_t room() const;
  // Queues the first `size` bytes of a buffer from take(), the stream's next bytes.
  void submit(char* buffer, size_t size);
  void giveBack(char* buffer);
  // Whether a block has already failed: the rest of the stream need not come.
  bool failed() const { return failed_.load(); }

  struct Outcome {
    int64_t goodEnd = 0;              // the end of the matching blocks in a row from `from`
    std::optional<int64_t> firstBad;  // the first block that did not match
  };
  // Waits until every queued block is checked, then stops the workers. A block the stream
  // ended inside of is neither good nor bad.
  Outcome finish();

 private:
  struct Piece {
    char* buffer;
    size_t size;
    int64_t block;
    bool last;  // the block's last bytes
  };
  struct Worker {
    std::deque<Piece> queue;
    std::condition_variable wake;  // a piece queued, or the end
    std::thread thread;
  };
  void run(Worker& worker);
  void stop(bool drop);

  const BlockMap& map_;
  const int64_t from_;
  int64_t position_;  // the producer's: the stream's next byte
  std::vector<std::unique_ptr<char[]>> storage_;
  std::mutex mutex_;
  std::condition_variable freed_;  // a buffer came back: only the producer waits for it
  std::vector<char*> free_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<char> verdicts_;  // per block from `from`: 0 unchecked, 1 good, 2 bad
  std::atomic<bool> failed_{false};
  bool stopping_ = false;
  bool dropping_ = false;
};

}  // namespace dv::updater
