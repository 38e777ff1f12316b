/*
 * Starts a program with its output and error streams on pipes and collects both in memory, with
 * one implementation for Windows and one for POSIX. No thread reads the pipes: readLine, wait and
 * stderrText each call pump, so output moves only while a caller is inside one of them. wait notes
 * the end of the child in exited_, from which the destructor knows whether it still has to kill
 * it.
 */
#include "support/process.h"

#include <cstdlib>

namespace dv::testing {

#ifdef _WIN32
namespace {

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  // The first call only measures, the second converts. Empty text returned earlier, because the
  // system call treats a length of 0 as an error.
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

void drain(HANDLE pipe, std::string& into) {
  char buffer[4096];
  DWORD available = 0, got = 0;
  // ReadFile would block on an empty pipe, so the loop asks first how much is there and reads no
  // more than that.
  while (::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
         ::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) && got > 0) {
    for (DWORD i = 0; i < got; ++i)
      if (buffer[i] != '\r') into.push_back(buffer[i]);
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& workingDir) {
  // The child can use only inheritable handles. The read ends lose that mark again below, so that
  // they stay with this process alone.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outWrite = nullptr, errWrite = nullptr;
  ::CreatePipe(&out_, &outWrite, &inherit, 0);
  ::CreatePipe(&err_, &errWrite, &inherit, 0);
  ::SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  // A Windows program cannot start its network stack without SystemRoot: it is kept.
  std::wstring block;
  std::vector<std::string> variables = env;
  for (const char* kept : {"SystemRoot", "windir", "TEMP", "TMP"})
    if (const char* value = std::getenv(kept)) variables.push_back(std::string(kept) + "=" + value);
  // The block is a run of NUL-terminated entries closed by one more NUL: A=1 and B=2 become
  // A=1\0B=2\0\0.
  for (const auto& variable : variables) block += wide(variable) + L'\0';
  block += L'\0';
  // CreateProcessW may write into the command line, so it needs a buffer of its own that can be
  // changed.
  std::wstring line = wide(platform::windowsCommandLine(program, args));
  std::wstring folder = wide(workingDir);
  PROCESS_INFORMATION info{};
  // The new process group lets signal address the child by its id. When the start fails, process_
  // stays null and wait returns -1.
  if (::CreateProcessW(wide(program).c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, block.data(),
                       folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
    id_ = info.dwProcessId;
  }
  ::CloseHandle(outWrite);
  ::CloseHandle(errWrite);
}

ChildProcess::~ChildProcess() {
  if (process_) {
    if (!exited_) ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, 5000);
    ::CloseHandle(process_);
  }
  ::CloseHandle(out_);
  ::CloseHandle(err_);
}

// The line is not taken out of the buffer, so a second call returns the same one. An empty result
// means either a blank line or none in time.
std::string ChildProcess::readLine(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (stdout_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) pump(50);
  auto newline = stdout_.find('\n');
  std::string line = newline == std::string::npos ? std::string() : stdout_.substr(0, newline);
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (process_ && std::chrono::steady_clock::now() < until) {
    if (::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) {
      exited_ = true;
      pump(0);
      DWORD code = 0;
      ::GetExitCodeProcess(process_, &code);
      return static_cast<int>(code);
    }
    // Reading while waiting keeps the pipes from filling up, which would block the child before it
    // could end.
    pump(20);
  }
  return -1;
}

void ChildProcess::signal(int number) {
  // Where the event cannot be sent, the call falls through to ending the process; 15 then gives
  // status 143.
  if ((number == SIGINT || number == SIGTERM) && ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, id_)) return;
  ::TerminateProcess(process_, 128 + number);
}

const std::string& ChildProcess::stderrText() {
  pump(0);
  return stderr_;
}

// Reads what is there, then sleeps the whole waitMs even if more output arrives meanwhile.
void ChildProcess::pump(int waitMs) {
  drain(out_, stdout_);
  drain(err_, stderr_);
  if (waitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
}

#else

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& workingDir) {
  // Everything the child needs is built before the fork: the test runs servers on other
  // threads, and a child that allocates may find the allocator's lock held by one of them
  // for ever. Between fork and exec only async-signal-safe calls.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  // The pointers borrow the caller's strings, which outlive the exec. The null added last marks
  // the end of the list.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // O_CLOEXEC closes these descriptors at exec, while the copies that dup2 makes on 1 and 2 stay
  // open in the child.
  int out[2], err[2];
  ::pipe2(out, O_CLOEXEC);
  ::pipe2(err, O_CLOEXEC);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Status 126 means the folder could not be entered, 127 that the program could not be run.
    // _exit skips the exit handlers and stream buffers copied from the parent.
    if (!workingDir.empty() && ::chdir(workingDir.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_ = out[0];
  err_ = err[0];
}

ChildProcess::~ChildProcess() {
  // A child that wait has already reaped must not be signalled, since its id may belong to another
  // process by now.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(out_);
  ::close(err_);
}

std::string ChildProcess::readLine(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (stdout_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) pump(50);
  auto newline = stdout_.find('\n');
  return newline == std::string::npos ? std::string() : stdout_.substr(0, newline);
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // Success here reaps the child, so its status can be had only once; a later wait finds no
    // child and ends with -1.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      pump(0);
      // A child ended by a signal reports as a shell would: SIGKILL, 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pump(20);
  }
  return -1;
}

void ChildProcess::signal(int number) { ::kill(pid_, number); }

const std::string& ChildProcess::stderrText() {
  pump(0);
  return stderr_;
}

void ChildProcess::pump(int waitMs) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (::poll(fds, 2, waitMs) <= 0) return;
  char buffer[4096];
  // One call takes at most 4096 bytes from each pipe; longer output needs further calls.
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents & POLLIN) {
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) (i == 0 ? stdout_ : stderr_).append(buffer, static_cast<size_t>(n));
    }
  }
}

#endif

}  // namespace dv::testing
