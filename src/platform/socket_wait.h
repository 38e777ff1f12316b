// The deadline loop of waitSocket, written once: how long each poll may sleep, and what a poll's
// answer means for the wait. Each system supplies only the single poll. Included only by the
// platform's socket sources and their tests.
#pragma once

#include <optional>

#include "core/context.h"
#include "platform/socket.h"

namespace dv::platform {

// How long one poll of a wait may sleep at `now`, in milliseconds: until the deadline, or
// without limit (-1) when the stop has a handle that wakes the poll; otherwise in slices, so
// that the stop is still seen a few times a second. Nullopt once the deadline has passed.
std::optional<int> pollTimeout(std::optional<Clock::time_point> deadline, bool stopWakesPoll, Clock::time_point now);

enum class PollAnswer {
  Ready,    // the socket is ready as asked, or (when reading) the peer ended the stream
  Nothing,  // nothing on the socket yet: the time ran out, the stop woke the poll, or a signal did
  Failed,   // an error, or a hang-up that leaves nothing to read
};

// One poll of the socket, and of the stop's handle `wake` when it is not -1, for at most
// `timeoutMs` (-1: no limit). Implemented by each system's socket source.
PollAnswer pollSocketOnce(SocketHandle socket, SocketReady what, SocketHandle wake, int timeoutMs);

}  // namespace dv::platform
