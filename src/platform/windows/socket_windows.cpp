#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <thread>

#include "platform/socket.h"
#include "platform/socket_address.h"

namespace dv::platform {

namespace {

SOCKET sock(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// One poll of `events` for at most `milliseconds`: 1 ready, 0 not yet, -1 error or hang-up
// without data.
int pollOnce(SocketHandle socket, short events, int milliseconds, short* revents = nullptr) {
  WSAPOLLFD watched{sock(socket), events, 0};
  int ready = ::WSAPoll(&watched, 1, milliseconds);
  if (revents) *revents = watched.revents;
  if (ready < 0) return -1;
  if (ready == 0) return 0;
  if (watched.revents & events) return 1;
  return -1;
}

}  // namespace

bool waitSocket(SocketHandle socket, SocketReady what, std::optional<Clock::time_point> deadline,
                const std::atomic<bool>& stop, std::chrono::milliseconds stopPoll) {
  // A peer's orderly close shows as POLLHUP with no POLLRDNORM; it still counts as readable so
  // that the reader sees the end of the stream.
  const short events = what == SocketReady::Readable ? POLLRDNORM : POLLWRNORM;
  while (!stop) {
    auto slice = stopPoll.count();
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      slice = std::min<int64_t>(left, slice);
    }
    short revents = 0;
    int ready = pollOnce(socket, events, static_cast<int>(slice), &revents);
    if (ready == 1) return true;
    if (ready == 0) continue;
    return what == SocketReady::Readable && (revents & POLLHUP) != 0;
  }
  return false;
}

std::ptrdiff_t receiveSome(SocketHandle socket, char* buffer, size_t size) {
  int n = ::recv(sock(socket), buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

std::ptrdiff_t sendSome(SocketHandle socket, const char* data, size_t size) {
  // Winsock has no per-call "don't wait" flag, and a blocking send waits for room for all of it
  // under the socket's send time limit, which would cut a page that reads slowly. So the socket
  // is non-blocking for this one call; nothing else uses it meanwhile.
  u_long nonBlocking = 1;
  if (::ioctlsocket(sock(socket), FIONBIO, &nonBlocking) != 0) return -1;
  int n = ::send(sock(socket), data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
  int error = n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
  u_long blocking = 0;
  ::ioctlsocket(sock(socket), FIONBIO, &blocking);
  if (n != SOCKET_ERROR) return n;
  return error == WSAEWOULDBLOCK ? 0 : -1;
}

// Winsock ignores a second listen(), so the queue is set where the server library listens:
// the Windows build gives it CPPHTTPLIB_LISTEN_BACKLOG.
void widenAcceptQueue(SocketHandle) {}

void closeSocket(SocketHandle socket) {
  ::shutdown(sock(socket), SD_BOTH);
  ::closesocket(sock(socket));
}

void peerAddress(SocketHandle socket, std::string& address, int& port) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  if (::getpeername(sock(socket), reinterpret_cast<sockaddr*>(&storage), &length) == 0) addressOf(storage, address, port);
}

void localAddress(SocketHandle socket, std::string& address, int& port) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  if (::getsockname(sock(socket), reinterpret_cast<sockaddr*>(&storage), &length) == 0) addressOf(storage, address, port);
}

struct HangUpWatch::State {
  std::atomic<bool> stop{false};
  std::thread watcher;
};

HangUpWatch::HangUpWatch(SocketHandle socket, std::function<void()> onHangUp) {
  if (socket < 0 || sock(socket) == INVALID_SOCKET) return;
  auto state = std::make_unique<State>();
  state->watcher = std::thread([socket, stop = &state->stop, onHangUp = std::move(onHangUp)] {
    // Windows polls have no "peer closed its side" event of their own, so a readable socket is
    // peeked: no bytes means the end of the stream. Data the peer sent stays for its reader.
    while (!*stop) {
      short revents = 0;
      int ready = pollOnce(socket, POLLRDNORM, 100, &revents);
      if (ready == 0) continue;
      if (ready < 0) {
        if (revents & (POLLHUP | POLLERR)) onHangUp();
        return;
      }
      char probe = 0;
      int n = ::recv(sock(socket), &probe, 1, MSG_PEEK);
      if (n == 0 || n == SOCKET_ERROR) {
        onHangUp();
        return;
      }
      // Data waits for the next request: look again a little later.
      for (int i = 0; i < 10 && !*stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  state_ = std::move(state);
}

HangUpWatch::~HangUpWatch() {
  if (!state_) return;
  state_->stop = true;
  state_->watcher.join();
}

}  // namespace dv::platform
