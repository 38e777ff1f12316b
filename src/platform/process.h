// Other processes: running helper programs, starting detached ones, and finding and ending
// the user's processes by their executable. Every function blocks only as its comment says.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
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
// A program started by its path, with arguments, a working folder and an environment. The
// environment is this process's own with `environment` appended: a listed variable replaces
// any inherited one of the same name. The child inherits standard input, output and error
// only, never the caller's sockets or files. Returns the process id once it has started.
struct ProcessStart {
  std::string executable;
  std::vector<std::string> args;  // each passed as one argument, without the program name
  std::string workingDir;         // empty: the caller's
  std::vector<std::pair<std::string, std::string>> environment;
  bool hideWindow = false;  // Windows: the child shows no window (a console helper)
  // POSIX: this descriptor of the caller's is handed to the child as its descriptor 3, the one
  // it inherits beside standard input, output and error; -1 for none.
  int passDescriptor = -1;
};
Result<int64_t> startProcess(const ProcessStart& start);
// Waits until a process started by startProcess has ended and releases it; returns its exit
// status (128 + signal number after a signal). Call exactly once per process. Blocks.
int waitProcess(int64_t id);
// Gives an executable file its run permission where the file system keeps modes (a file
// from a manifest arrives without one).
Status makeRunnable(const std::string& path);

// The processes visible to this one, the calling process excluded.
std::vector<RunningProcess> listProcesses();

// Ends the process at once (it gets no chance to clean up).
Status killProcess(int64_t id);
// Whether the process has ended (a zombie counts as ended), waiting at most `timeout`.
bool waitProcessGone(int64_t id, std::chrono::milliseconds timeout);

}  // namespace dv::platform
