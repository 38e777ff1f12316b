#include "launcher/local_api.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/socket.h"

namespace dv::launcher {

namespace {

// The server's own time limit: a request's headers must arrive within 10 s.
constexpr auto kReadHeaderTimeout = std::chrono::seconds(10);
// Bodies are small JSON objects; one that has not arrived two minutes after its headers comes
// from something holding a connection open (a slow drip), not from the page. Generous, because
// no other limit applies: idle keep-alive connections and slow readers are served as long as
// they stay.
constexpr auto kBodyTimeout = std::chrono::seconds(120);
constexpr size_t kMaxBodyBytes = 1 << 20;
constexpr size_t kReadChunk = 16 * 1024;

using platform::SocketHandle;
using platform::SocketReady;

// The connection of the request handled on this thread (-1 outside one).
thread_local SocketHandle currentConnection = -1;

// The methods the server library parses and routes itself. Every other one reaches the routes
// as POST, which routes alike and whose body the library reads when one is announced.
bool routedByLibrary(std::string_view method) {
  for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
    if (method == known) return true;
  return false;
}

// A request with neither Content-Length nor chunked encoding has an empty body.
bool announcesBody(const httplib::Request& request) {
  return request.has_header("Content-Length") ||
         asciiLowerString(request.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
}

// One accepted connection as the library's stream, with the server's own time rules: the
// headers of each request have their limit, a body has its generous one, waiting for the next
// request and writing have none. It also gives the library only methods it routes.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(SocketHandle socket, const platform::StopSignal& stopping) : socket_(socket), stopping_(stopping) {}

  // Waits for the next request. The first one's header clock runs from the connection's start,
  // a later one's from its first byte. False when the connection or the server ends.
  bool nextRequest(bool first) {
    headerEnd_ = 0;
    inHeaders_ = true;
    if (first) deadline_ = Clock::now() + kReadHeaderTimeout;
    if (pending() == 0 && !fill(first ? std::optional(deadline_) : std::nullopt)) return false;
    if (!first) deadline_ = Clock::now() + kReadHeaderTimeout;
    return rewriteUnroutedMethod();
  }

  bool is_readable() const override {
    return pending() > 0 || platform::waitSocket(socket_, SocketReady::Readable, deadline_, stopping_);
  }
  bool is_writable() const override {
    return platform::waitSocket(socket_, SocketReady::Writable, std::nullopt, stopping_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (pending() == 0 && !fill(deadline_)) return -1;
    size_t n = std::min(size, pending());
    std::memcpy(ptr, buffer_.data() + at_, n);
    at_ += n;
    if (at_ == buffer_.size()) {
      buffer_.clear();
      at_ = 0;
    }
    if (inHeaders_) noteHeaderBytes(std::string_view(ptr, n));
    return static_cast<ssize_t>(n);
  }

  // No time limit: a page that reads slowly still gets the whole answer. It waits only when the
  // socket has no room, and that wait still ends when the server stops.
  ssize_t write(const char* ptr, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      if (stopping_.isSet()) return -1;
      auto n = platform::sendSome(socket_, ptr + sent, size - sent);
      if (n < 0 || (n == 0 && !is_writable())) return -1;
      sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { platform::peerAddress(socket_, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { platform::localAddress(socket_, ip, port); }
  socket_t socket() const override { return static_cast<socket_t>(socket_); }

 private:
  size_t pending() const { return buffer_.size() - at_; }

  bool fill(std::optional<Clock::time_point> deadline) {
    if (!platform::waitSocket(socket_, SocketReady::Readable, deadline, stopping_)) return false;
    char chunk[kReadChunk];
    auto n = platform::receiveSome(socket_, chunk, sizeof chunk);
    if (n <= 0) return false;
    if (at_ > 0) {
      buffer_.erase(0, at_);
      at_ = 0;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Tracks the blank line that ends the headers; the body's limit starts there.
  void noteHeaderBytes(std::string_view bytes) {
    static constexpr std::string_view kEnd = "\r\n\r\n";
    for (char c : bytes) {
      headerEnd_ = c == kEnd[headerEnd_] ? headerEnd_ + 1 : (c == '\r' ? 1 : 0);
      if (headerEnd_ == kEnd.size()) {
        inHeaders_ = false;
        deadline_ = Clock::now() + kBodyTimeout;
        return;
      }
    }
  }

  // Reads up to the end of the request line and replaces a method the library would refuse
  // with POST. False when the line does not arrive in time.
  bool rewriteUnroutedMethod() {
    for (;;) {
      std::string_view unread(buffer_.data() + at_, pending());
      auto space = unread.find(' ');
      if (space != std::string_view::npos) {
        if (!routedByLibrary(unread.substr(0, space))) buffer_.replace(at_, space, "POST");
        return true;
      }
      // No method is this long: leave the line to the library's own refusal.
      if (unread.size() > 64 || unread.find('\n') != std::string_view::npos) return true;
      if (!fill(deadline_)) return false;
    }
  }

  SocketHandle socket_;
  const platform::StopSignal& stopping_;
  std::string buffer_;
  size_t at_ = 0;
  bool inHeaders_ = true;
  size_t headerEnd_ = 0;
  Clock::time_point deadline_{};
};

// One thread per connection: a route that blocks for seconds never starves the page's polling.
// The count of running connections is shared with their threads, which outlive the queue when
// the accept loop fails: the connections already open then go on serving the page.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(const platform::StopSignal& stopping) : stopping_(stopping) {}
  void enqueue(std::function<void()> task) override {
    {
      std::lock_guard lock(count_->mutex);
      ++count_->active;
    }
    std::thread([count = count_, task = std::move(task)] {
      task();
      std::lock_guard lock(count->mutex);
      if (--count->active == 0) count->idle.notify_all();
    }).detach();
  }
  // A shutdown waits for the connections; a failed accept loop does not.
  void shutdown() override {
    if (!stopping_.isSet()) return;
    std::unique_lock lock(count_->mutex);
    count_->idle.wait(lock, [&] { return count_->active == 0; });
  }

 private:
  struct Count {
    std::mutex mutex;
    std::condition_variable idle;
    int active = 0;
  };
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
  const platform::StopSignal& stopping_;
};

bool hostAllowed(std::string_view host, int port) {
  return host == fmt::format("127.0.0.1:{}", port) || asciiEqualFold(host, fmt::format("localhost:{}", port));
}

}  // namespace

// The connection loop below takes the place of the library's own: it overrides the private
// virtual `process_and_close_socket`, which the accept loop calls on the task queue for each
// connection, and calls the protected `process_request` for each request. It also relies on the
// pre-routing handler running before the library reads a body, and on the library refusing the
// methods it does not route (hence the rewrite to POST). These are internals of this version of
// the library; before a new one is taken, the tests that hold them must pass against it:
// LocalApiAbuse.EveryMethodReachesTheRoutesAtOnce, OnlyTheHeadersHaveATimeLimit,
// ShutdownEndsIdleKeepAliveConnectionsAtOnce and LocalApiFixture.NewsPictureRequestEndsWhenThePageGoesAway.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "the local server's connection loop relies on this library version's internals");

// The library's server with connections served by ConnectionStream.
class ConnectionServer : public httplib::Server {
 public:
  // Wakes every connection that waits for data, so an idle one sleeps until data or the stop.
  platform::StopSignal stopping;
  SocketHandle listening = -1;  // set when the listening socket is made
  // Here rather than in LocalServer: a shutdown that ran out of time leaves the serve loop and
  // its connections running with this object, which they keep alive, after LocalServer is gone.
  Handler handler;
  int port = 0;  // set before the serve loop starts

 private:
  bool process_and_close_socket(socket_t socket) override {
    auto handle = static_cast<SocketHandle>(socket);
    ConnectionStream stream(handle, stopping);
    for (bool first = true; !stopping.isSet() && stream.nextRequest(first); first = false) {
      bool closed = false;
      currentConnection = handle;
      bool ok = process_request(stream, false, closed, [](httplib::Request&) {});
      currentConnection = -1;
      if (!ok || closed) break;
    }
    platform::closeSocket(handle);
    return true;
  }
};

CancelWhenPageLeaves::CancelWhenPageLeaves(std::function<void()> cancel)
    : watch_(currentConnection >= 0 ? std::make_unique<platform::HangUpWatch>(currentConnection, std::move(cancel))
                                    : nullptr) {}

CancelWhenPageLeaves::~CancelWhenPageLeaves() = default;

struct ServeState {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
};

void writeJSON(httplib::Response& response, int status, const std::string& jsonText) {
  response.status = status;
  response.set_content(jsonText + "\n", "application/json; charset=utf-8");
}

void writeOK(httplib::Response& response) { writeJSON(response, 200, R"({"ok":true})"); }

void writeError(httplib::Response& response, int status, const std::string& message) {
  Json body = Json::object();
  body["error"] = message;
  writeJSON(response, status, writeJson(body));
}

std::optional<Refusal> checkHost(const httplib::Request& request, int port) {
  if (!hostAllowed(request.get_header_value("Host"), port)) return Refusal{421, "недопустимый адрес запроса (Host)"};
  return std::nullopt;
}

std::optional<Refusal> checkCrossSite(const httplib::Request& request, int port) {
  if (request.has_header("Origin")) {
    std::string origin = request.get_header_value("Origin");
    if (origin != fmt::format("http://127.0.0.1:{}", port) &&
        !asciiEqualFold(origin, fmt::format("http://localhost:{}", port)))
      return Refusal{403, "запрос с чужой страницы отклонён"};
  }
  std::string site = asciiLowerString(request.get_header_value("Sec-Fetch-Site"));
  if (site == "cross-site" || site == "same-site") return Refusal{403, "запрос с чужой страницы отклонён"};
  return std::nullopt;
}

LocalServer::LocalServer(Handler handler)
    : server_(std::make_shared<ConnectionServer>()), state_(std::make_shared<ServeState>()) {
  server_->handler = std::move(handler);
  ConnectionServer& server = *server_;
  server.new_task_queue = [stopping = &server_->stopping] { return new ThreadPerConnection(*stopping); };
  // SO_REUSEADDR only: with the library's default SO_REUSEPORT a second launcher could share
  // a port that is already taken.
  server.set_socket_options([listening = &server_->listening](socket_t socket) {
    *listening = static_cast<SocketHandle>(socket);
    platform::reuseAddress(*listening);
  });
  // The connections keep their own time rules (ConnectionStream); the library's socket time
  // limits stay off, or a slow reader would be cut off mid-answer.
  server.set_read_timeout(0, 0);
  server.set_write_timeout(0, 0);
  // Only advertised to clients (the Keep-Alive header); the server itself keeps idle
  // connections as long as they stay open.
  server.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kBodyTimeout).count());
  server.set_keep_alive_max_count(1'000'000);
  server.set_payload_max_length(kMaxBodyBytes);
  // Where the library's accept loop waits in slices (on Windows, of 10 ms by default: a hundred
  // wake-ups a second), one slice lasts an hour. The stop closes the listening socket, which
  // ends the wait at once.
  server.set_idle_interval(std::chrono::hours(1));
  // Headers and body go out in separate writes; without this each answer waits for a delayed ACK.
  server.set_tcp_nodelay(true);
  server.set_pre_routing_handler([&server](const httplib::Request& request, httplib::Response& response) {
    for (auto refusal : {checkHost(request, server.port), checkCrossSite(request, server.port)}) {
      if (refusal) {
        writeError(response, refusal->status, refusal->message);
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    // Without a body the route runs now: the library would otherwise wait for a body that
    // ends only with the connection.
    if (!announcesBody(request)) {
      server.handler(request, response);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Every method reaches the same handler; routes match on the path alone.
  auto dispatch = [&server](const httplib::Request& request, httplib::Response& response) {
    server.handler(request, response);
  };
  server.Get(".*", dispatch);
  server.Post(".*", dispatch);
  server.Put(".*", dispatch);
  server.Patch(".*", dispatch);
  server.Delete(".*", dispatch);
  server.Options(".*", dispatch);
}

LocalServer::~LocalServer() {
  if (serveThread_.joinable()) {
    server_->stopping.set();
    server_->stop();
    serveThread_.join();
  }
}

Result<int> LocalServer::listen(int64_t port) {
  std::string address = fmt::format("127.0.0.1:{}", port);
  if (port < 0 || port > 65535) return fail(fmt::format("listen: listen tcp: address {}: invalid port", address));
  errno = 0;
  int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                        : (server_->bind_to_port("127.0.0.1", static_cast<int>(port)) ? static_cast<int>(port) : -1);
  if (bound < 0) {
    int code = errno;
    std::string reason = code ? std::strerror(code) : "cannot bind";
    if (!reason.empty()) reason[0] = asciiLower(reason[0]);
    return fail(fmt::format("listen: listen tcp {}: bind: {}", address, reason));
  }
  // The library's queue holds five: a page that opens several connections at once while the
  // accept loop starts a thread would otherwise see a one-second stall.
  platform::widenAcceptQueue(server_->listening);
  port_ = bound;
  server_->port = bound;
  return port_;
}

std::string LocalServer::pageAddress() const { return fmt::format("http://127.0.0.1:{}/", port_); }

void LocalServer::serveInBackground() {
  serveThread_ = std::thread([server = server_, state = state_] {
    bool ok = server->listen_after_bind();
    int code = errno;  // the accept loop's own failure, when it had one
    if (!ok && !server->stopping.isSet()) {
      std::string cause = code ? std::strerror(code) : "the listener was closed";
      if (!cause.empty()) cause[0] = asciiLower(cause[0]);
      logLine(fmt::format("http err: accept tcp 127.0.0.1:{}: {}", server->port, cause));
    }
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->finished.notify_all();
  });
}

void LocalServer::shutdown(std::chrono::milliseconds grace) {
  server_->stopping.set();
  server_->stop();
  std::unique_lock lock(state_->mutex);
  bool finished = state_->finished.wait_for(lock, grace, [&] { return state_->done; });
  lock.unlock();
  if (!serveThread_.joinable()) return;  // shut down before
  if (finished) {
    serveThread_.join();
  } else {
    serveThread_.detach();  // requests still running end with the process
  }
}

}  // namespace dv::launcher
