// SHA-256 of a file on disk, streamed in large chunks so memory stays bounded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/crypto.h"

namespace dv::updater {

struct FileDigest {
  std::string hex;  // 64 lower-case hexadecimal digits
  int64_t bytesRead = 0;
};

// Reads the whole file on the calling thread. A failure to open or read is returned as the
// file system's error; the file is closed on every path.
Result<FileDigest> FileSHA256(const std::string& path);
// The same, stopping between chunks with the context's error once it is done, so a cancel
// need not wait for a large file to be read to its end.
Result<FileDigest> FileSHA256(const std::string& path, const Context& context);

// Feeds a stream of buffers to a digest on a thread of its own, so the producer (receiving and
// writing a download) never waits for SHA-256. A fixed set of buffers bounds memory: when the
// digest falls behind, take() waits for a buffer to come back, slowing the producer instead
// of growing a queue. One producer thread; the digest is touched by no one else until finish().
class BackgroundDigest {
 public:
  BackgroundDigest(platform::Sha256& digest, size_t buffers, size_t bufferSize);
  // Stops the thread; buffers not yet digested are dropped (the digest is then unusable).
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  size_t bufferSize() const { return bufferSize_; }
  // A free buffer of bufferSize() bytes. Blocks while every buffer waits to be digested.
  char* take();
  // Queues the first `size` bytes of a buffer from take() for the digest, in order.
  void submit(char* buffer, size_t size);
  // Returns a buffer from take() unused.
  void giveBack(char* buffer);
  // Blocks until every submitted byte is in the digest, then stops the thread.
  void finish();

 private:
  void run();

  platform::Sha256& digest_;
  size_t bufferSize_;
  std::vector<std::unique_ptr<char[]>> storage_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<char*> free_;
  std::vector<std::pair<char*, size_t>> queued_;  // oldest first
  bool stopping_ = false;
  bool dropping_ = false;
  std::thread thread_;
};

}  // namespace dv::updater
