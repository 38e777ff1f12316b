// The few BSD socket calls the tests make with raw connections, on POSIX and on Winsock.
// Winsock is started by the HTTP library the tests link.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace dv::testing {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
inline constexpr int kSendFlags = 0;  // Winsock raises no signal on a closed peer
inline constexpr int kShutBoth = SD_BOTH;
inline void closeSocket(Socket socket) { ::closesocket(socket); }
inline void setTimeouts(Socket socket, int seconds) {
  DWORD milliseconds = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&milliseconds), sizeof milliseconds);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&milliseconds), sizeof milliseconds);
}
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
inline constexpr int kSendFlags = MSG_NOSIGNAL;
inline constexpr int kShutBoth = SHUT_RDWR;
inline void closeSocket(Socket socket) { ::close(socket); }
inline void setTimeouts(Socket socket, int seconds) {
  timeval timeout{seconds, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}
#endif

// A loopback address for `port` (0: any free port when binding).
inline sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A loopback port free at the moment of asking, for a program that needs one on its command line.
inline int freeLoopbackPort() {
  Socket socket = ::socket(AF_INET, SOCK_STREAM, 0);
  auto address = loopbackAddress(0);
  socklen_t length = sizeof address;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closeSocket(socket);
    return 0;  // none to be had
  }
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  closeSocket(socket);
  return ntohs(address.sin_port);
}

}  // namespace dv::testing
