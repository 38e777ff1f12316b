#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/socket.h"
#include "platform/socket_address.h"

namespace dv::platform {

namespace {

int fd(SocketHandle socket) { return static_cast<int>(socket); }

}  // namespace

bool waitSocket(SocketHandle socket, SocketReady what, std::optional<Clock::time_point> deadline,
                const std::atomic<bool>& stop, std::chrono::milliseconds stopPoll) {
  const short events = what == SocketReady::Readable ? POLLIN : POLLOUT;
  while (!stop) {
    auto slice = stopPoll.count();
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      slice = std::min<int64_t>(left, slice);
    }
    pollfd watched{fd(socket), events, 0};
    int ready = ::poll(&watched, 1, static_cast<int>(slice));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) continue;
    return (watched.revents & events) != 0;
  }
  return false;
}

std::ptrdiff_t receiveSome(SocketHandle socket, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd(socket), buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::ptrdiff_t sendSome(SocketHandle socket, const char* data, size_t size) {
  for (;;) {
    ssize_t n = ::send(fd(socket), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// A second listen() on a listening socket only changes its queue length.
void widenAcceptQueue(SocketHandle listening) { ::listen(fd(listening), SOMAXCONN); }

void closeSocket(SocketHandle socket) {
  ::shutdown(fd(socket), SHUT_RDWR);
  ::close(fd(socket));
}

void peerAddress(SocketHandle socket, std::string& address, int& port) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd(socket), reinterpret_cast<sockaddr*>(&storage), &length) == 0) addressOf(storage, address, port);
}

void localAddress(SocketHandle socket, std::string& address, int& port) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd(socket), reinterpret_cast<sockaddr*>(&storage), &length) == 0) addressOf(storage, address, port);
}

struct HangUpWatch::State {
  int wake[2] = {-1, -1};
  std::thread watcher;
};

HangUpWatch::HangUpWatch(SocketHandle socket, std::function<void()> onHangUp) {
  if (socket < 0) return;
  auto state = std::make_unique<State>();
  if (::pipe2(state->wake, O_CLOEXEC) != 0) return;
  state->watcher = std::thread([connection = fd(socket), wake = state->wake[0], onHangUp = std::move(onHangUp)] {
    // Only a hang-up is looked for, so what the peer may send next stays for its reader.
    pollfd watched[2] = {{connection, POLLRDHUP, 0}, {wake, POLLIN, 0}};
    while (::poll(watched, 2, -1) < 0 && errno == EINTR) {
    }
    if (watched[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) onHangUp();
  });
  state_ = std::move(state);
}

HangUpWatch::~HangUpWatch() {
  if (!state_) return;
  char wake = 0;
  while (::write(state_->wake[1], &wake, 1) < 0 && errno == EINTR) {
  }
  state_->watcher.join();
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
}

}  // namespace dv::platform
