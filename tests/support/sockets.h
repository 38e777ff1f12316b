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
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
inline constexpr int kSendFlags = MSG_NOSIGNAL;
inline constexpr int kShutBoth = SHUT_RDWR;
#endif

void closeSocket(Socket socket);
void setTimeouts(Socket socket, int seconds);

// A loopback address for `port` (0: any free port when binding).
sockaddr_in loopbackAddress(int port);

// A loopback port free at the moment of asking, for a program that needs one on its command line.
int freeLoopbackPort();

}  // namespace dv::testing
