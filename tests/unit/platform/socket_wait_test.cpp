#include "platform/socket_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>

namespace dv::platform {
namespace {

using namespace std::chrono_literals;

TEST(SocketWait, PollTimeoutSleepsUntilTheDeadlineOrInSlices) {
  const Clock::time_point now = Clock::now();
  struct Case {
    const char* name;
    std::optional<Clock::duration> left;  // the deadline from now; none: no deadline
    bool stopWakesPoll;
    std::optional<int> expected;
  } cases[] = {
      {"no deadline, woken by the stop", std::nullopt, true, -1},
      {"no deadline, stop looked at in slices", std::nullopt, false, 200},
      {"deadline before the slice ends", 50ms, false, 50},
      {"deadline after the slice ends", 5s, false, 200},
      {"deadline, woken by the stop", 5s, true, 5000},
      {"a deadline beyond an int of milliseconds is capped", std::chrono::hours(24 * 30), true, INT_MAX},
      {"deadline now", 0ms, true, std::nullopt},
      {"deadline passed", -1s, false, std::nullopt},
      // A zero timeout would make the loop spin until the deadline.
      {"less than a millisecond left", 500us, true, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<Clock::time_point> deadline;
    if (c.left) deadline = now + *c.left;
    EXPECT_EQ(pollTimeout(deadline, c.stopWakesPoll, now), c.expected) << c.name;
  }
}

// Neither case reaches a poll, so no socket is needed: the loop answers before asking the system.
TEST(SocketWait, AStopOrAPassedDeadlineEndsTheWaitBeforeAnyPoll) {
  constexpr SocketHandle kNoSocket = -1;
  StopSignal stop;
  EXPECT_FALSE(waitSocket(kNoSocket, SocketReady::Readable, Clock::now() - 1s, stop));
  stop.set();
  EXPECT_FALSE(waitSocket(kNoSocket, SocketReady::Readable, std::nullopt, stop));
  EXPECT_FALSE(waitSocket(kNoSocket, SocketReady::Writable, Clock::now() + 1h, stop));
}

}  // namespace
}  // namespace dv::platform
