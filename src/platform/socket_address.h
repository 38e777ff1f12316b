// The pieces of the socket seam that read alike on both systems: an IPv4 or IPv6 socket address
// as text and port, and how long one poll of a wait may sleep. Included only by the platform's
// socket sources.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "core/context.h"

namespace dv::platform {

inline void addressOf(const sockaddr_storage& address, std::string& text, int& port) {
  char buffer[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, buffer, sizeof buffer);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, buffer, sizeof buffer);
    port = ntohs(v6.sin6_port);
  }
  text = buffer;
}

// Until the deadline, or without limit (-1) when the stop has a handle that wakes the poll;
// otherwise in slices, so that the stop is still seen a few times a second. Nullopt once the
// deadline has passed.
inline std::optional<int> pollTimeout(std::optional<Clock::time_point> deadline, bool stopWakesPoll) {
  constexpr int kStopLookMs = 200;
  const int timeout = stopWakesPoll ? -1 : kStopLookMs;
  if (!deadline) return timeout;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return std::nullopt;
  const int capped = static_cast<int>(std::min<int64_t>(left, INT_MAX));
  return timeout < 0 ? capped : std::min(timeout, capped);
}

}  // namespace dv::platform
