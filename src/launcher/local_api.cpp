#include "launcher/local_api.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace dv::launcher {

namespace {

constexpr time_t kReadHeaderTimeoutSec = 10;
constexpr size_t kMaxBodyBytes = 1 << 20;

// One thread per connection: a route that blocks for seconds never starves the page's polling.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      ++active_;
    }
    std::thread([this, task = std::move(task)] {
      task();
      std::lock_guard lock(mutex_);
      if (--active_ == 0) idle_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return active_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int active_ = 0;
};

bool hostAllowed(std::string_view host, int port) {
  return host == fmt::format("127.0.0.1:{}", port) || asciiEqualFold(host, fmt::format("localhost:{}", port));
}

}  // namespace

struct ServeState {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
};

void writeJSON(httplib::Response& response, int status, const std::string& jsonText) {
  response.status = status;
  response.set_content(jsonText + "\n", "application/json; charset=utf-8");
}

void writeError(httplib::Response& response, int status, const std::string& message) {
  Json body = Json::object();
  body["error"] = message;
  writeJSON(response, status, writeJson(body));
}

std::optional<Refusal> checkHost(const httplib::Request& request, int port) {
  if (!hostAllowed(request.get_header_value("Host"), port))
    return Refusal{421, "недопустимый адрес запроса (Host)"};
  return std::nullopt;
}

std::optional<Refusal> checkCrossSite(const httplib::Request& request, int port) {
  if (request.has_header("Origin")) {
    std::string origin = request.get_header_value("Origin");
    if (origin != fmt::format("http://127.0.0.1:{}", port) && !asciiEqualFold(origin, fmt::format("http://localhost:{}", port)))
      return Refusal{403, "запрос с чужой страницы отклонён"};
  }
  std::string site = asciiLowerString(request.get_header_value("Sec-Fetch-Site"));
  if (site == "cross-site" || site == "same-site") return Refusal{403, "запрос с чужой страницы отклонён"};
  return std::nullopt;
}

LocalServer::LocalServer(Handler handler) : handler_(std::move(handler)), state_(std::make_shared<ServeState>()) {
  server_.new_task_queue = [] { return new ThreadPerConnection(); };
  // SO_REUSEADDR only: with the library's default SO_REUSEPORT a second launcher could share
  // a port that is already taken.
  server_.set_socket_options([](socket_t socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  });
  server_.set_read_timeout(kReadHeaderTimeoutSec, 0);
  server_.set_keep_alive_timeout(kReadHeaderTimeoutSec);
  server_.set_keep_alive_max_count(1'000'000);
  server_.set_payload_max_length(kMaxBodyBytes);
  // Headers and body go out in separate writes; without this each answer waits for a delayed ACK.
  server_.set_tcp_nodelay(true);
  server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    for (auto refusal : {checkHost(request, port_), checkCrossSite(request, port_)}) {
      if (refusal) {
        writeError(response, refusal->status, refusal->message);
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Every method reaches the same handler; routes match on the path alone.
  auto dispatch = [this](const httplib::Request& request, httplib::Response& response) { handler_(request, response); };
  server_.Get(".*", dispatch);
  server_.Post(".*", dispatch);
  server_.Put(".*", dispatch);
  server_.Patch(".*", dispatch);
  server_.Delete(".*", dispatch);
  server_.Options(".*", dispatch);
}

LocalServer::~LocalServer() {
  if (serveThread_.joinable()) {
    server_.stop();
    serveThread_.join();
  }
}

Result<int> LocalServer::listen(int64_t port) {
  std::string address = fmt::format("127.0.0.1:{}", port);
  if (port < 0 || port > 65535) return fail(fmt::format("listen: listen tcp: address {}: invalid port", address));
  errno = 0;
  int bound = port == 0 ? server_.bind_to_any_port("127.0.0.1")
                        : (server_.bind_to_port("127.0.0.1", static_cast<int>(port)) ? static_cast<int>(port) : -1);
  if (bound < 0) {
    int code = errno;
    std::string reason = code ? std::strerror(code) : "cannot bind";
    if (!reason.empty()) reason[0] = asciiLower(reason[0]);
    return fail(fmt::format("listen: listen tcp {}: bind: {}", address, reason));
  }
  port_ = bound;
  return port_;
}

std::string LocalServer::pageAddress() const { return fmt::format("http://127.0.0.1:{}/", port_); }

void LocalServer::serveInBackground() {
  serveThread_ = std::thread([this, state = state_] {
    bool ok = server_.listen_after_bind();
    if (!ok && server_.is_running()) logLine("http err: serve failed");
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->finished.notify_all();
  });
}

void LocalServer::shutdown(std::chrono::milliseconds grace) {
  server_.stop();
  std::unique_lock lock(state_->mutex);
  bool finished = state_->finished.wait_for(lock, grace, [&] { return state_->done; });
  lock.unlock();
  if (finished) {
    serveThread_.join();
  } else {
    serveThread_.detach();  // requests still running end with the process
  }
}

}  // namespace dv::launcher
