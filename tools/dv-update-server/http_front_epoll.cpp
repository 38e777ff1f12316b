// The connection handling on Linux: one epoll thread owns every connection that is not being
// answered; a connection with a whole request goes to a worker of its lane and comes back when
// the answer is written. Memory per connection is bounded by the request limits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "http_front.h"

namespace dv::server {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Connection {
  int fd = -1;
  std::string peerAddress;
  int peerPort = 0;
  std::string in;  // bytes received and not yet answered
  SteadyClock::time_point deadline;
  size_t requestBytes = 0;  // of `in`, the whole request handed to a worker
  bool close = false;       // set by the worker: the answer asked for it, or writing failed
};

// The request a worker answers: read from memory, written to the socket. A write waits for the
// client at most `stall` without progress.
class BufferedStream final : public httplib::Stream {
 public:
  BufferedStream(Connection& connection, std::chrono::milliseconds stall) : connection_(connection), stall_(stall) {}

  bool is_readable() const override { return offset_ < connection_.requestBytes; }
  bool is_writable() const override { return !failed_; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, connection_.requestBytes - offset_);
    std::memcpy(ptr, connection_.in.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size && !failed_) {
      ssize_t n = ::send(connection_.fd, ptr + done, size - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd wait{connection_.fd, POLLOUT, 0};
        int ready = ::poll(&wait, 1, static_cast<int>(stall_.count()));
        if (ready <= 0 || (wait.revents & (POLLERR | POLLHUP))) failed_ = true;
      } else {
        failed_ = true;
      }
    }
    return failed_ ? -1 : static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = connection_.peerAddress;
    port = connection_.peerPort;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ip.clear();
    port = 0;
    if (::getsockname(connection_.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }
  socket_t socket() const override { return connection_.fd; }
  bool failed() const { return failed_; }

 private:
  Connection& connection_;
  std::chrono::milliseconds stall_;
  size_t offset_ = 0;
  bool failed_ = false;
};

// A lane: its workers and its bounded queue.
class LanePool {
 public:
  using Task = std::function<void()>;
  explicit LanePool(LaneLimits limits) : limits_(limits) {
    for (int i = 0; i < std::max(1, limits.workers); ++i) threads_.emplace_back([this] { run(); });
  }
  ~LanePool() { shutdown(); }
  // False when the queue is full (or the lane has stopped).
  bool offer(Task task) {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() + running_ >= limits_.queue + threads_.size()) return false;
    queue_.push_back(std::move(task));
    wake_.notify_one();
    return true;
  }
  // Runs what is queued, then joins the workers.
  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Task task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      task();
      lock.lock();
      --running_;
    }
  }

  LaneLimits limits_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  size_t running_ = 0;  // tasks taken by workers; with the queued ones, at most workers + queue
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// A header's value in a raw header block (request line first); none when it is absent.
std::optional<std::string_view> headerValue(std::string_view headers, std::string_view name) {
  size_t at = headers.find("\r\n");
  while (at != std::string_view::npos && at + 2 < headers.size()) {
    size_t start = at + 2;
    size_t end = headers.find("\r\n", start);
    std::string_view line = headers.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && asciiEqualFold(trimSpace(line.substr(0, colon)), name))
      return trimSpace(line.substr(colon + 1));
    at = end;
  }
  return std::nullopt;
}

// The answers given without a worker: status, reason, the error text a player may see.
constexpr std::string_view kRefusals[][3] = {
    {"400", "Bad Request", "Неверный запрос"},
    {"408", "Request Timeout", "Запрос не пришёл вовремя"},
    {"411", "Length Required", "Запрос без длины тела не принимается"},
    {"413", "Content Too Large", "Слишком большой запрос"},
    {"431", "Request Header Fields Too Large", "Слишком большие заголовки запроса"},
    {"503", "Service Unavailable", "Сервер занят, повторите попытку через несколько секунд"},
};

}  // namespace

bool LibraryServer::serveBuffered(httplib::Stream& stream, bool closeConnection, bool& connectionClosed) {
  return process_request(stream, closeConnection, connectionClosed, nullptr);
}

struct HttpFront::Impl {
  FrontOptions options;
  LibraryServer& library;
  Classify classify;
  int listener = -1, epoll = -1, wake = -1;
  std::atomic<bool> stopping{false};
  std::unordered_map<int, std::unique_ptr<Connection>> idle;  // owned by the loop thread
  size_t busy = 0;                                            // connections out with workers
  std::mutex returnedMutex;
  std::vector<std::unique_ptr<Connection>> returned;  // answered, back to the loop
  std::unique_ptr<LanePool> api, files, login;
  std::thread libraryLoop;

  Impl(FrontOptions opts, LibraryServer& lib, Classify cls)
      : options(std::move(opts)), library(lib), classify(std::move(cls)) {}

  ~Impl() {
    for (int fd : {listener, epoll, wake})
      if (fd >= 0) ::close(fd);
  }

  void watch(Connection& connection) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = connection.fd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, connection.fd, &event);
  }

  void closeConnection(int fd) {
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    idle.erase(fd);
  }

  // Closes the connection; false, for dispatchOne's callers.
  bool drop(int fd) {
    closeConnection(fd);
    return false;
  }

  // A short answer from the loop itself, for requests that never reach a worker. A client that
  // cannot take it at once loses it.
  static void reply(int fd, std::string_view status, std::string_view extraHeaders, bool close) {
    std::string_view reason = "Error", message = "Ошибка";
    for (const auto& entry : kRefusals)
      if (entry[0] == status) reason = entry[1], message = entry[2];
    std::string body = fmt::format("{{\"error\":\"{}\"}}\n", message);
    std::string text = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n{}{}\r\n{}", status,
        reason, body.size(), extraHeaders, close ? "Connection: close\r\n" : "", body);
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

  void acceptAll() {
    for (;;) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or out of descriptors: the rest stay in the listen queue
      if (idle.size() + busy >= options.maxConnections) {
        ::close(fd);
        continue;
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      auto connection = std::make_unique<Connection>();
      connection->fd = fd;
      char text[INET6_ADDRSTRLEN] = {};
      if (address.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        connection->peerPort = ntohs(v4->sin_port);
      } else if (address.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        connection->peerPort = ntohs(v6->sin6_port);
      }
      connection->peerAddress = text;
      // The first request must arrive whole within the request deadline.
      connection->deadline = SteadyClock::now() + options.requestDeadline;
      watch(*connection);
      idle.emplace(fd, std::move(connection));
    }
  }

  void readFrom(Connection& connection) {
    char buffer[64 * 1024];
    const size_t cap = options.maxHeaderBytes + options.maxBodyBytes;
    for (;;) {
      ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        if (connection.in.empty()) connection.deadline = SteadyClock::now() + options.requestDeadline;
        connection.in.append(buffer, static_cast<size_t>(n));
        // Never more than one request's worth is kept; what is beyond the limits is refused below.
        if (connection.in.size() > cap) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return closeConnection(connection.fd);  // closed by the client, or an error
    }
    dispatch(connection.fd);
  }

  // Hands each whole request to its lane; refuses one beyond the limits; waits for the rest.
  void dispatch(int fd) {
    while (dispatchOne(fd)) {
    }
  }

  // True when an inline answer was given and the connection may hold another request.
  bool dispatchOne(int fd) {
    auto found = idle.find(fd);
    if (found == idle.end()) return false;
    Connection& connection = *found->second;
    // Blank lines before a request are allowed and skipped.
    size_t skip = 0;
    while (skip + 1 < connection.in.size() && connection.in.compare(skip, 2, "\r\n") == 0) skip += 2;
    if (skip) connection.in.erase(0, skip);
    if (connection.in.empty()) return false;
    size_t end = connection.in.find("\r\n\r\n");
    if (end == std::string::npos || end + 4 > options.maxHeaderBytes) {
      if (end == std::string::npos && connection.in.size() <= options.maxHeaderBytes) return false;
      reply(fd, "431", "", true);
      return drop(fd);
    }
    std::string_view head(connection.in.data(), end + 2);
    if (headerValue(head, "Transfer-Encoding")) {
      reply(fd, "411", "", true);
      return drop(fd);
    }
    size_t body = 0;
    if (auto length = headerValue(head, "Content-Length")) {
      if (length->empty() || length->size() > 12 || length->find_first_not_of("0123456789") != std::string::npos) {
        reply(fd, "400", "", true);
        return drop(fd);
      }
      body = std::stoull(std::string(*length));
      if (body > options.maxBodyBytes) {
        reply(fd, "413", "", true);
        return drop(fd);
      }
    }
    if (connection.in.size() < end + 4 + body) return false;  // the body is still on its way
    connection.requestBytes = end + 4 + body;

    std::string_view line = head.substr(0, head.find("\r\n"));
    std::string_view method = line.substr(0, line.find(' '));
    std::string_view target = line.size() > method.size() ? line.substr(method.size() + 1) : std::string_view();
    target = target.substr(0, target.find(' '));
    Lane lane = classify(method, target);

    if (lane == Lane::Inline) {
      BufferedStream stream(connection, std::chrono::milliseconds(0));
      bool closed = false;
      bool ok = library.serveBuffered(stream, stopping.load(), closed);
      connection.in.erase(0, connection.requestBytes);
      connection.requestBytes = 0;
      if (!ok || closed || stream.failed()) return drop(fd);
      connection.deadline =
          SteadyClock::now() + (connection.in.empty() ? options.idleTimeout : options.requestDeadline);
      return true;  // a pipelined request may be next
    }
    std::unique_ptr<Connection> owned = std::move(found->second);
    idle.erase(found);
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    Connection* raw = owned.release();
    auto task = [this, raw] { answer(std::unique_ptr<Connection>(raw)); };
    auto& chosen = lane == Lane::Login ? login : lane == Lane::Files ? files : api;
    if (!chosen->offer(task)) {
      // Full: the request is answered and dropped here, the connection stays for the next one.
      std::unique_ptr<Connection> back(raw);
      back->in.erase(0, back->requestBytes);
      reply(fd, "503", fmt::format("Retry-After: {}\r\n", options.busyRetryAfterSeconds), false);
      back->deadline = SteadyClock::now() + options.idleTimeout;
      watch(*back);
      idle.emplace(fd, std::move(back));
      return false;
    }
    ++busy;
    return false;
  }

  // On a worker: the library parses the buffered request and writes the answer.
  void answer(std::unique_ptr<Connection> connection) {
    BufferedStream stream(*connection, options.writeStall);
    bool closed = false;
    bool ok = library.serveBuffered(stream, stopping.load(), closed);
    connection->in.erase(0, connection->requestBytes);
    connection->requestBytes = 0;
    connection->close = !ok || closed || stream.failed();
    {
      std::lock_guard lock(returnedMutex);
      returned.push_back(std::move(connection));
    }
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  void takeReturned() {
    std::vector<std::unique_ptr<Connection>> back;
    {
      std::lock_guard lock(returnedMutex);
      back.swap(returned);
    }
    for (auto& connection : back) {
      --busy;
      int fd = connection->fd;
      if (connection->close || stopping) {
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
        continue;
      }
      // An idle connection keeps no large buffer from an earlier request.
      if (connection->in.empty() && connection->in.capacity() > options.maxHeaderBytes)
        std::string().swap(connection->in);
      connection->deadline =
          SteadyClock::now() + (connection->in.empty() ? options.idleTimeout : options.requestDeadline);
      watch(*connection);
      idle.emplace(fd, std::move(connection));
      dispatch(fd);  // a pipelined request may already be here
    }
  }

  void expire() {
    auto now = SteadyClock::now();
    std::vector<int> late;
    for (const auto& [fd, connection] : idle)
      if (connection->deadline <= now) late.push_back(fd);
    for (int fd : late) {
      if (!idle[fd]->in.empty()) reply(fd, "408", "", true);
      closeConnection(fd);
    }
  }

  void loop() {
    epoll_event events[256];
    auto lastSweep = SteadyClock::now();
    while (!stopping) {
      int count = ::epoll_wait(epoll, events, 256, 100);
      for (int i = 0; i < count; ++i) {
        int fd = events[i].data.fd;
        if (fd == listener) {
          acceptAll();
        } else if (fd == wake) {
          uint64_t value = 0;
          (void)!::read(wake, &value, sizeof value);
        } else if (auto found = idle.find(fd); found != idle.end()) {
          if (events[i].events & EPOLLIN)
            readFrom(*found->second);
          else
            closeConnection(fd);
        }
      }
      takeReturned();
      if (auto now = SteadyClock::now(); now - lastSweep >= std::chrono::milliseconds(100)) {
        expire();
        lastSweep = now;
      }
    }
  }
};

HttpFront::HttpFront(FrontOptions options, LibraryServer& library, Classify classify)
    : impl_(std::make_unique<Impl>(std::move(options), library, std::move(classify))) {}

HttpFront::~HttpFront() = default;

Result<int> HttpFront::bind(const std::string& host, int port) {
  // Every connection is a descriptor: use all the process may have.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Room is kept for the files being served and the store.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY && files.rlim_cur > 1024)
    impl_->options.maxConnections = std::min<size_t>(impl_->options.maxConnections, files.rlim_cur - 512);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    return fail(fmt::format("cannot listen on {}:{}: unknown address", host, port));
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int yes = 1;
  bool ok = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
            ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, impl_->options.backlog) == 0;
  ::freeaddrinfo(found);
  if (!ok) {
    std::string cause = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return fail(fmt::format("cannot listen on {}:{}: {}", host, port, cause));
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  int boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  impl_->listener = fd;
  impl_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  for (int watched : {impl_->listener, impl_->wake}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = watched;
    ::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, watched, &event);
  }
  return boundPort;
}

bool HttpFront::serve() {
  auto& impl = *impl_;
  if (impl.listener < 0) return false;
  // The library streams a file only while it believes itself listening; it listens on a loopback
  // port of its own that nobody is told about, and every real connection comes through here.
  if (impl.library.bind_to_any_port("127.0.0.1") <= 0) return false;
  impl.libraryLoop = std::thread([&impl] { impl.library.listen_after_bind(); });
  while (!impl.library.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl.api = std::make_unique<LanePool>(impl.options.api);
  impl.files = std::make_unique<LanePool>(impl.options.files);
  impl.login = std::make_unique<LanePool>(impl.options.login);
  impl.loop();
  // Workers finish what they hold (each write is bounded by the stall), then every connection
  // is closed.
  for (auto* lane : {&impl.api, &impl.files, &impl.login}) lane->reset();
  impl.takeReturned();
  for (auto& [fd, connection] : impl.idle) ::close(fd);
  impl.idle.clear();
  ::close(impl.listener);
  impl.listener = -1;
  impl.library.stop();
  impl.libraryLoop.join();
  return true;
}

void HttpFront::stop() {
  impl_->stopping = true;
  uint64_t one = 1;
  if (impl_->wake >= 0) (void)!::write(impl_->wake, &one, sizeof one);
}

bool HttpFront::keepsIdleConnectionsWithoutWorkers() { return true; }

}  // namespace dv::server
