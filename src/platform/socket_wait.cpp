/*
 * Splits a wait with a deadline and a stop into single polls: waitSocket asks pollTimeout before
 * each one how long it may sleep, and polls again only while the answer is Nothing.
 */
#include "platform/socket_wait.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

namespace dv::platform {

std::optional<int> pollTimeout(std::optional<Clock::time_point> deadline, bool stopWakesPoll, Clock::time_point now) {
  constexpr int kStopLookMs = 200;
  const int timeout = stopWakesPoll ? -1 : kStopLookMs;
  if (!deadline) return timeout;
  // The cast drops fractions, so less than a whole millisecond left already counts as passed.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
  if (left <= 0) return std::nullopt;
  const int capped = static_cast<int>(std::min<int64_t>(left, INT_MAX));
  // Without a waking handle, 5000 ms left gives 200 and 50 ms left gives 50.
  return timeout < 0 ? capped : std::min(timeout, capped);
}

bool waitSocket(SocketHandle socket, SocketReady what, std::optional<Clock::time_point> deadline,
                const StopSignal& stop) {
  const SocketHandle wake = stop.handle();
  while (!stop.isSet()) {
    auto timeout = pollTimeout(deadline, wake >= 0, Clock::now());
    if (!timeout) return false;
    switch (pollSocketOnce(socket, what, wake, *timeout)) {
      case PollAnswer::Ready:
        return true;
      case PollAnswer::Failed:
        return false;
      case PollAnswer::Nothing:
        break;  // the loop looks at the stop and the deadline again
    }
  }
  return false;
}

}  // namespace dv::platform
