// Other processes: running helper programs, starting detached ones, and finding and ending
// the user's processes by their executable. Every function blocks only as its comment says.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace dv::platform {

// Runs `program` (looked up on the search path) with `args`, waits for it to end and returns
// its standard output. A failure to start or a non-zero exit status is an error. Blocks.
Result<std::string> runProgram(const std::string& program, const std::vector<std::string>& args);

// Starts `program` (looked up on the search path) without waiting for it; its output goes
// nowhere. Returns once it has been started.
Status startDetached(const std::string& program, const std::vector<std::string>& args);

struct RunningProcess {
  int64_t id = 0;
  std::string executable;  // full path; empty when it cannot be read (another user's process)
};
// The processes visible to this one, the calling process excluded.
std::vector<RunningProcess> listProcesses();

// Ends the process at once (it gets no chance to clean up).
Status killProcess(int64_t id);
// Whether the process has ended (a zombie counts as ended), waiting at most `timeout`.
bool waitProcessGone(int64_t id, std::chrono::milliseconds timeout);

}  // namespace dv::platform
