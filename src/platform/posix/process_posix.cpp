#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>

#include "core/fs_path.h"
#include "platform/process.h"
#include "platform/system.h"

extern char** environ;

namespace dv::platform {

namespace {

constexpr int kBusyRetries = 10;
constexpr auto kBusyRetryWait = std::chrono::milliseconds(100);

std::vector<char*> argumentVector(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

Error startError(const std::string& program, int code) {
  return Error("exec: \"" + program + "\": " + std::strerror(code));
}

// Leaves the child standard input, output and error only (and descriptor 3 when `passed` is
// one to hand over): the launcher's listening socket, connections and files stay with the
// launcher.
void closeInheritedDescriptors(posix_spawn_file_actions_t& actions, int passed = -1) {
  constexpr int kPassedAs = 3;
  // The copy onto 3 is made inheritable even where it is 3 already.
  if (passed >= 0) posix_spawn_file_actions_adddup2(&actions, passed, kPassedAs);
  posix_spawn_file_actions_addclosefrom_np(&actions, passed >= 0 ? kPassedAs + 1 : kPassedAs);
}

bool sameVariable(std::string_view entry, const std::string& name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// A started program begins with no blocked signals and default dispositions: the launcher
// blocks SIGINT/SIGTERM and ignores SIGPIPE for itself, and a child would otherwise inherit
// that and could not be stopped with an ordinary termination signal.
void resetSignals(posix_spawnattr_t& attributes, short flags = 0) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

// posix_spawn (or posix_spawnp, which searches PATH) with a clean signal state and `flags`.
// Takes the file actions and destroys them. Returns posix_spawn's error code.
int spawnClean(pid_t& pid, const std::string& program, bool searchPath, std::vector<char*>& argv,
               posix_spawn_file_actions_t& actions, char* const* envp, short flags = 0) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  resetSignals(attributes, flags);
  int code =
      (searchPath ? ::posix_spawnp : ::posix_spawn)(&pid, program.c_str(), &actions, &attributes, argv.data(), envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return code;
}

int waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<std::string> runProgram(const std::string& program, const std::vector<std::string>& args) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(startError(program, errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto argv = argumentVector(program, args);
  pid_t pid = 0;
  int code = spawnClean(pid, program, true, argv, actions, environ);
  ::close(pipeFds[1]);
  if (code != 0) {
    ::close(pipeFds[0]);
    return fail(startError(program, code));
  }
  std::string output;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = waitChild(pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  if (WIFEXITED(status)) return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  return fail(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  closeInheritedDescriptors(actions);
  auto argv = argumentVector(program, args);
  pid_t pid = 0;
  int code = spawnClean(pid, program, true, argv, actions, environ, POSIX_SPAWN_SETSID);
  if (code != 0) return fail(startError(program, code));
  // Nobody waits for it, but it must not stay a zombie.
  std::thread([pid] { waitChild(pid); }).detach();
  return {};
}

Result<int64_t> startProcess(const ProcessStart& start) {
  // The child changes folder before exec: a relative path means the caller's folder.
  std::error_code error;
  const std::string executable = utf8Text(std::filesystem::absolute(utf8Path(start.executable), error));
  if (error) return fail(startError(start.executable, error.value()));
  std::vector<std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : start.environment) replaced = replaced || sameVariable(text, name);
    if (!replaced) variables.emplace_back(text);
  }
  for (const auto& [name, value] : start.environment) variables.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  auto argv = argumentVector(start.executable, start.args);
  pid_t pid = 0;
  int code = 0;
  // A program that another process still holds open for writing cannot be run ("Text file
  // busy"); such a handle, inherited by something started while the file was written, goes
  // away soon, so the start is tried a few more times within about a second.
  for (int attempt = 0;; ++attempt) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!start.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, start.workingDir.c_str());
    closeInheritedDescriptors(actions, start.passDescriptor);
    code = spawnClean(pid, executable, false, argv, actions, envp.data());
    if (code != ETXTBSY || attempt == kBusyRetries) break;
    std::this_thread::sleep_for(kBusyRetryWait);
  }
  if (code != 0) return fail(startError(start.executable, code));
  return static_cast<int64_t>(pid);
}

int waitProcess(int64_t id) {
  int status = waitChild(static_cast<pid_t>(id));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Status makeRunnable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(path + ": " + std::strerror(errno));
  // Run permission for whoever may read it.
  mode_t mode = info.st_mode & 07777;
  if (mode & S_IRUSR) mode |= S_IXUSR;
  if (mode & S_IRGRP) mode |= S_IXGRP;
  if (mode & S_IROTH) mode |= S_IXOTH;
  if (mode != (info.st_mode & 07777) && ::chmod(path.c_str(), mode) != 0)
    return fail(path + ": " + std::strerror(errno));
  return {};
}

std::vector<RunningProcess> listProcesses() {
  std::vector<RunningProcess> processes;
  const pid_t self = ::getpid();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(utf8Path("/proc"), error)) {
    const std::string name = utf8Text(entry.path().filename());
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    RunningProcess process;
    process.id = std::stoll(name);
    if (process.id == self) continue;
    char buffer[PATH_MAX];
    ssize_t n = ::readlink((entry.path() / utf8Path("exe")).c_str(), buffer, sizeof buffer - 1);
    if (n > 0) {
      process.executable.assign(buffer, static_cast<size_t>(n));
      // A replaced or removed executable still names its old path.
      constexpr std::string_view kDeleted = " (deleted)";
      if (process.executable.ends_with(kDeleted))
        process.executable.resize(process.executable.size() - kDeleted.size());
    }
    processes.push_back(std::move(process));
  }
  return processes;
}

Status killProcess(int64_t id) {
  if (::kill(static_cast<pid_t>(id), SIGKILL) != 0)
    return fail("kill " + std::to_string(id) + ": " + std::strerror(errno));
  return {};
}

bool waitProcessGone(int64_t id, std::chrono::milliseconds timeout) {
  const std::string statPath = "/proc/" + std::to_string(id) + "/stat";
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto stat = readFile(statPath, 512);
    if (!stat) return true;
    // "pid (name) S ...": the state follows the last ')'.
    auto close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace dv::platform
