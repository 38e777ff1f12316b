/*
 * Reduces the system's socket calls to a few plain answers and adds two helpers built on pipes.
 * StopSignal's read end can be passed to pollSocketOnce as `wake`, which ends a wait early once
 * the stop is set. HangUpWatch polls a connection on its own thread, with a private pipe to end
 * that thread. Sends and receives interrupted by a signal are repeated here; an interrupted
 * pollSocketOnce returns Nothing instead.
 */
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
#include "platform/socket_wait.h"

namespace dv::platform {

namespace {

int fd(SocketHandle socket) { return static_cast<int>(socket); }

}  // namespace

struct StopSignal::State {
  int pipe[2] = {-1, -1};
};

StopSignal::StopSignal() : state_(std::make_unique<State>()) {
  // Without a pipe both ends stay -1: set() then only records the flag, and pollSocketOnce leaves
  // a negative `wake` out of its poll.
  if (::pipe2(state_->pipe, O_CLOEXEC | O_NONBLOCK) != 0) state_->pipe[0] = state_->pipe[1] = -1;
}

StopSignal::~StopSignal() {
  for (int end : state_->pipe)
    if (end >= 0) ::close(end);
}

// The byte is never read: the pipe stays readable, so every wait, now or later, sees the stop.
void StopSignal::set() {
  if (set_.exchange(true) || state_->pipe[1] < 0) return;
  char byte = 0;
  while (::write(state_->pipe[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

SocketHandle StopSignal::handle() const { return state_->pipe[0]; }

// Nothing stands for a timeout, a signal and a wake alike, so the caller has to check for a stop
// itself. When the socket and `wake` are both ready, the socket's answer wins.
PollAnswer pollSocketOnce(SocketHandle socket, SocketReady what, SocketHandle wake, int timeoutMs) {
  const short events = what == SocketReady::Readable ? POLLIN : POLLOUT;
  pollfd watched[2] = {{fd(socket), events, 0}, {fd(wake), POLLIN, 0}};
  int ready = ::poll(watched, wake >= 0 ? 2 : 1, timeoutMs);
  if (ready < 0) return errno == EINTR ? PollAnswer::Nothing : PollAnswer::Failed;
  if (watched[0].revents == 0) return PollAnswer::Nothing;
  // poll reports errors and hang-ups unasked. POLLIN with POLLHUP is Ready, so the remaining bytes
  // can still be read; POLLHUP alone is Failed.
  return (watched[0].revents & events) != 0 ? PollAnswer::Ready : PollAnswer::Failed;
}

std::ptrdiff_t receiveSome(SocketHandle socket, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd(socket), buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// 0 for a non-empty send means that the socket's buffer is full, not that the peer has gone. A
// positive count may be below `size`, and the rest is the caller's to send. MSG_NOSIGNAL turns a
// closed connection into -1 instead of SIGPIPE.
std::ptrdiff_t sendSome(SocketHandle socket, const char* data, size_t size) {
  for (;;) {
    ssize_t n = ::send(fd(socket), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// A second listen() on a listening socket only changes its queue length.
void reuseAddress(SocketHandle socket) {
  int yes = 1;
  ::setsockopt(fd(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void widenAcceptQueue(SocketHandle listening) { ::listen(fd(listening), SOMAXCONN); }

void closeSocket(SocketHandle socket) {
  ::shutdown(fd(socket), SHUT_RDWR);
  ::close(fd(socket));
}

// On failure `address` and `port` keep what the caller put there.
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

// The thread polls the descriptor by number, so the socket must stay open until this watch is
// destroyed.
HangUpWatch::HangUpWatch(SocketHandle socket, std::function<void()> onHangUp) {
  if (socket < 0) return;
  auto state = std::make_unique<State>();
  if (::pipe2(state->wake, O_CLOEXEC) != 0) return;
  state->watcher = std::thread([connection = fd(socket), wake = state->wake[0], onHangUp = std::move(onHangUp)] {
    // Only a hang-up is looked for, so what the peer may send next stays for its reader.
    pollfd watched[2] = {{connection, POLLRDHUP, 0}, {wake, POLLIN, 0}};
    while (::poll(watched, 2, -1) < 0 && errno == EINTR) {
    }
    // A wake from the destructor alone leaves these bits clear, and the thread ends without the
    // callback.
    if (watched[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) onHangUp();
  });
  state_ = std::move(state);
}

HangUpWatch::~HangUpWatch() {
  if (!state_) return;
  char wake = 0;
  while (::write(state_->wake[1], &wake, 1) < 0 && errno == EINTR) {
  }
  // Waits for an onHangUp that is still running, so the callback must not destroy its own watch.
  // The pipe is closed only afterwards, when the thread no longer polls it.
  state_->watcher.join();
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
}

}  // namespace dv::platform
