// A loopback file server that misbehaves on purpose: it drops bodies, ignores Range, answers
// 416 or 401, serves wrong bytes, never ends a body, or drips it slowly. It counts requests
// and remembers the last Range header so tests can see what the client asked for.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/sockets.h"
#include "support/test_support.h"

namespace dv::testing {

class FaultyServer : public LoopbackServer {
 public:
  std::string content;  // the file as it should be
  std::atomic<int> requests{0};
  std::mutex mutex;
  std::string lastRange;
  // "/wrong": its first `wrongAnswers` answers have the byte at `wrongAt` changed; later ones
  // are honest. Each answer's Range header and the bytes it sent, in order (under `mutex`).
  struct Answer {
    std::string range;
    int64_t sent = 0;
  };
  int wrongAnswers = 1;
  size_t wrongAt = 0;
  std::vector<Answer> answers;

  explicit FaultyServer(std::string body);
  ~FaultyServer();

  std::string url(const std::string& path) const;
  std::string range();

 private:
  // A bare responder that ignores Range the way some servers do: always 200 with the whole
  // file (the library's server would honour the header for us).
  void startRaw();
  int note(const httplib::Request& request);

  Socket rawSocket_ = kNoSocket;
  int rawPort_ = 0;
  std::atomic<bool> stopRaw_{false};
  std::thread rawThread_;
};

}  // namespace dv::testing
