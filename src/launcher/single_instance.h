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

}  // namespace dv::launcher
