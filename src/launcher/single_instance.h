// One launcher per player: the first start holds its data folder's lock for the process's
// life and names its local API's port beside it; a later start hands its request over to it
// through that API and ends. Blocking calls, from start-up only.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/exclusive_lock.h"

namespace dv::launcher {

struct Instance {
  std::optional<platform::ExclusiveLock> hold;  // ours while it lives
  bool another = false;                         // a launcher of this data folder runs
};

// Takes the data folder's lock, waiting up to `wait` for a launcher that is ending (the one a
// self-update replaces). A lock that cannot be made (a read-only folder) leaves the launcher
// to run as the only one.
Instance takeInstance(const std::string& dataDir, std::chrono::milliseconds wait);

// Names the local API's port for a later start.
void publishInstancePort(const std::string& dataDir, int port);

// Posts `body` to the running launcher's `route`; true once it answered 200. Bounded: a few
// attempts within `limit`, as the first start may not be listening yet.
bool askRunningLauncher(const std::string& dataDir, const std::string& route, const std::string& body,
                        std::chrono::seconds limit);

// What a running launcher made of a request: not reached (no launcher took the connection), taken
// and left without a reply in time, or answered with a status and body.
struct LauncherReply {
  enum class Outcome { Unreached, Silent, Answered } outcome = Outcome::Unreached;
  int status = 0;
  std::string body{};
};

// Posts `body` to the running launcher's `route` and returns its first reply, whatever the
// status. Tries again while no launcher takes the connection, within `reach`; a request it took
// is never sent twice, and its reply is awaited up to `reply`.
LauncherReply callRunningLauncher(const std::string& dataDir, const std::string& route, const std::string& body,
                                  std::chrono::seconds reach, std::chrono::seconds reply);

}  // namespace dv::launcher
