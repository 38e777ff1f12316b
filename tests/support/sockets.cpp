/*
 * Closes raw sockets, sets their timeouts and builds loopback addresses on both platforms, and
 * finds a free port by binding port 0 and reading back the system's choice.
 */
#include "support/sockets.h"

namespace dv::testing {

#ifdef _WIN32
void closeSocket(Socket socket) { ::closesocket(socket); }
void setTimeouts(Socket socket, int seconds) {
  // Winsock takes the timeout as a DWORD of milliseconds, so 5 seconds becomes 5000; the POSIX
  // branch passes a timeval instead.
  DWORD milliseconds = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&milliseconds), sizeof milliseconds);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&milliseconds), sizeof milliseconds);
}
#else
void closeSocket(Socket socket) { ::close(socket); }
void setTimeouts(Socket socket, int seconds) {
  timeval timeout{seconds, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}
#endif

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int freeLoopbackPort() {
  Socket socket = ::socket(AF_INET, SOCK_STREAM, 0);
  auto address = loopbackAddress(0);
  socklen_t length = sizeof address;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closeSocket(socket);
    return 0;  // none to be had
  }
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  // Closing gives the port up again, so the caller should bind it soon: nothing reserves it.
  closeSocket(socket);
  return ntohs(address.sin_port);
}

}  // namespace dv::testing
