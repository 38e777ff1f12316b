// Runs the built launcher as a user would: its own environment, output captured, bounded wait.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <csignal>

#include "platform/command_line.h"

#ifndef SIGKILL
#define SIGKILL 9  // the tests' name for ending a process at once
#endif
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace dv::testing {

// On Windows: CreateProcessW with pipes, in a process group of its own. SIGINT and SIGTERM
// arrive as the console's Ctrl+Break event, the form a terminal program gets; any other
// "signal" ends the process at once with status 128 + number, as its default action would.
// Output lines lose the carriage return that text mode adds.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& workingDir = "");
  ~ChildProcess();

  // The first line of standard output, waiting at most `timeout`.
  std::string readLine(std::chrono::milliseconds timeout);
  // The exit status, or -1 when the process did not end within `timeout`.
  int wait(std::chrono::milliseconds timeout);
  void signal(int number);
#ifdef _WIN32
  long id() const { return static_cast<long>(id_); }
#else
  pid_t id() const { return pid_; }
#endif
  const std::string& stderrText();

 private:
  void pump(int waitMs);
#ifdef _WIN32
  HANDLE process_ = nullptr;
  DWORD id_ = 0;
  HANDLE out_ = nullptr, err_ = nullptr;
#else
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
#endif
  bool exited_ = false;
  std::string stdout_, stderr_;
};

}  // namespace dv::testing
