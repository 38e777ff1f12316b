// The update server's connection handling: accepts connections, reads each request whole into
// memory within bounds (size of the request line and headers, size of the body, an overall
// deadline), and only then hands it to a worker of its lane, so a slow or hostile client never
// holds a worker while it sends. Idle kept-alive connections hold no worker either. The library
// parses the buffered request and writes the answer; a reader that stops reading is dropped after
// a stall, holding one worker of its lane until then.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dv::server {

// Work that must not wait behind other work gets a lane of its own: short API answers, file
// streams (which a slow reader may hold), and password hashing (CPU-bound, bounded). Inline
// answers never block (health): the event loop gives them itself, and a client that does not
// take its answer at once loses the connection.
enum class Lane { Inline, Api, Files, Login };

struct LaneLimits {
  int workers = 1;
  size_t queue = 0;  // requests waiting for a worker; beyond it the answer is 503 with Retry-After
};

struct FrontOptions {
  size_t maxHeaderBytes = 16 * 1024;                  // request line and headers together: 431 beyond
  size_t maxBodyBytes = 16 * 1024;                    // Content-Length beyond it: 413, before any of it is read
  std::chrono::milliseconds requestDeadline{10'000};  // from a request's first byte to its last
  std::chrono::milliseconds idleTimeout{75'000};      // a kept-alive connection between requests
  std::chrono::milliseconds writeStall{15'000};       // an answer the client stopped reading
  int backlog = 4096;                                 // a proxy's bursts of new connections fit
  size_t maxConnections = 20'000;                     // beyond it new connections are closed at once
  LaneLimits api{16, 2048}, files{48, 2048}, login{2, 64};
  int busyRetryAfterSeconds = 2;  // what a 503 of a full lane asks the client to wait
};

// The library's server, with the one-request entry point it keeps for subclasses.
class LibraryServer : public httplib::Server {
 public:
  // Parses one request from `stream` and writes its answer (the Linux front's entry point).
  bool serveBuffered(httplib::Stream& stream, bool closeConnection, bool& connectionClosed);
};

class HttpFront {
 public:
  // Which lane a request goes to, from its method and request target.
  using Classify = std::function<Lane(std::string_view method, std::string_view target)>;

  HttpFront(FrontOptions options, LibraryServer& library, Classify classify);
  ~HttpFront();

  // Listens on host:port (0: the system chooses); the bound port.
  Result<int> bind(const std::string& host, int port);
  // Serves until stop(); blocks the calling thread. Workers are joined before it returns.
  bool serve();
  // From any thread, a signal handler included.
  void stop();
  // Whether an idle kept-alive connection waits without a worker (the event loop's front); the
  // library's own pool holds a worker on each one until its keep-alive ends.
  static bool keepsIdleConnectionsWithoutWorkers();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dv::server
