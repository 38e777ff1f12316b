// The few socket operations the local server's own connection handling needs: waiting with a
// deadline that a stop can cut short, moving bytes, the peer's and our own address, and
// noticing that the peer has hung up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"

namespace dv::platform {

// The platform's socket handle, widened to one type for every platform.
using SocketHandle = std::intptr_t;

enum class SocketReady { Readable, Writable };

// A stop that every waitSocket given it sees at once, so a thread that waits on an idle
// connection sleeps in the system until data or the stop arrives, with no timer to look for
// it. Set once from any thread, it stays set. It holds one handle of its own: a pipe on POSIX,
// a loopback datagram socket that only hears itself on Windows.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void set();
  bool isSet() const { return set_; }

  struct State;
  // The handle to wait on alongside a socket; -1 when none could be made, and then waitSocket
  // looks at the stop a few times a second instead.
  SocketHandle handle() const;

 private:
  std::atomic<bool> set_{false};
  std::unique_ptr<State> state_;
};

// Waits until the socket is ready, the deadline passes (none: no limit) or `stop` is set.
// Readable includes the end of the stream; a hang-up without that, an error, a passed deadline
// or a stop answer false.
bool waitSocket(SocketHandle socket, SocketReady what, std::optional<Clock::time_point> deadline,
                const StopSignal& stop);

// Receives what has arrived, at most `size` bytes: 0 at the end of the stream, -1 on an error.
std::ptrdiff_t receiveSome(SocketHandle socket, char* buffer, size_t size);
// Sends what fits now without waiting: the count sent (0 when there is no room), -1 on an error.
std::ptrdiff_t sendSome(SocketHandle socket, const char* data, size_t size);
// Ends both directions and releases the handle.
void closeSocket(SocketHandle socket);

// Lets a socket about to listen bind to a port whose earlier connections still linger in the
// system (SO_REUSEADDR), and nothing more: no sharing of a port another socket holds.
void reuseAddress(SocketHandle socket);

// Lets a listening socket queue as many unaccepted connections as the system allows. A full
// queue drops a new connection's first packet, and the client then waits a second to retry.
void widenAcceptQueue(SocketHandle listening);

// The address and port of either end, as text ("127.0.0.1"); empty when unknown.
void peerAddress(SocketHandle socket, std::string& address, int& port);
void localAddress(SocketHandle socket, std::string& address, int& port);

// Calls `onHangUp` once, from a thread of its own, when the peer closes the connection while
// this watch exists. Data the peer sends meanwhile is left unread.
class HangUpWatch {
 public:
  HangUpWatch(SocketHandle socket, std::function<void()> onHangUp);
  ~HangUpWatch();
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dv::platform
