#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <thread>

#include "platform/socket.h"
#include "platform/socket_address.h"
#include "platform/socket_wait.h"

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

struct StopSignal::State {
  SOCKET wake = INVALID_SOCKET;
  bool started = false;
};

// A datagram socket on loopback connected to its own address: a datagram from anywhere else is
// dropped, so only set() can make it readable.
StopSignal::StopSignal() : state_(std::make_unique<State>()) {
  WSADATA data;
  state_->started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  SOCKET wake = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (wake == INVALID_SOCKET) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  if (::bind(wake, generic, sizeof address) != 0 || ::getsockname(wake, generic, &length) != 0 ||
      ::connect(wake, generic, sizeof address) != 0) {
    ::closesocket(wake);
    return;
  }
  state_->wake = wake;
}

StopSignal::~StopSignal() {
  if (state_->wake != INVALID_SOCKET) ::closesocket(state_->wake);
  if (state_->started) ::WSACleanup();
}

// The datagram is never read: the socket stays readable, so every wait, now or later, sees
// the stop.
void StopSignal::set() {
  if (set_.exchange(true) || state_->wake == INVALID_SOCKET) return;
  char byte = 0;
  ::send(state_->wake, &byte, 1, 0);
}

SocketHandle StopSignal::handle() const {
  return state_->wake == INVALID_SOCKET ? -1 : static_cast<SocketHandle>(state_->wake);
}

PollAnswer pollSocketOnce(SocketHandle socket, SocketReady what, SocketHandle wake, int timeoutMs) {
  // A peer's orderly close shows as POLLHUP with no POLLRDNORM; it still counts as readable so
  // that the reader sees the end of the stream.
  const short events = what == SocketReady::Readable ? POLLRDNORM : POLLWRNORM;
  WSAPOLLFD watched[2] = {{sock(socket), events, 0}, {sock(wake), POLLRDNORM, 0}};
  int ready = ::WSAPoll(watched, wake >= 0 ? 2 : 1, timeoutMs);
  if (ready < 0) return PollAnswer::Failed;
  const short revents = watched[0].revents;
  if (revents == 0) return PollAnswer::Nothing;
  if (revents & events) return PollAnswer::Ready;
  return what == SocketReady::Readable && (revents & POLLHUP) != 0 ? PollAnswer::Ready : PollAnswer::Failed;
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
void reuseAddress(SocketHandle socket) {
  BOOL yes = TRUE;
  ::setsockopt(sock(socket), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void widenAcceptQueue(SocketHandle) {}

void closeSocket(SocketHandle socket) {
  ::shutdown(sock(socket), SD_BOTH);
  ::closesocket(sock(socket));
}

void peerAddress(SocketHandle socket, std::string& address, int& port) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  if (::getpeername(sock(socket), reinterpret_cast<sockaddr*>(&storage), &length) == 0)
    addressOf(storage, address, port);
}

void localAddress(SocketHandle socket, std::string& address, int& port) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  if (::getsockname(sock(socket), reinterpret_cast<sockaddr*>(&storage), &length) == 0)
    addressOf(storage, address, port);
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
