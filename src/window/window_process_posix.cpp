// The launcher's side of the window on Linux: the window runs in a process of its own (this
// program started again with kWindowProcessFlag), so that the launcher's process never maps the
// toolkit or the web engine, and the window's process can start itself afresh without them
// while the game runs (gtk_window_parts.h). The launcher gives its orders through a socket, one
// message each; the window's exit status tells how it ended.
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs_path.h"
#include "core/log.h"
#include "platform/library.h"
#include "platform/process.h"
#include "window/gtk_window_parts.h"
#include "window/window.h"

// The two parts' bytes and the emblem's icon, built into the program (generated/window_parts.cpp).
extern "C" const unsigned char dvWindowToolkitPart[];
extern "C" const unsigned char dvWindowToolkitPartEnd[];
extern "C" const unsigned char dvWindowPagePart[];
extern "C" const unsigned char dvWindowPagePartEnd[];
extern "C" const unsigned char dvWindowEmblemIcon[];
extern "C" const unsigned char dvWindowEmblemIconEnd[];

namespace dv::launcher {

namespace {

constexpr std::string_view kWindowProcessFlag = "--dv-window-process";
// The running program's own file, even after a self-update has put another in its place: the
// window's process is always the launcher's own version.
constexpr const char* kOwnProgram = "/proc/self/exe";
// Where the window's process finds the launcher's socket.
constexpr int kChannel = 3;
// platform::waitProcess's status for a process ended by a signal: 128 and the signal's number.
constexpr int kEndedBySignal = 128;

std::span<const unsigned char> toolkitPart() {
  return {dvWindowToolkitPart, static_cast<size_t>(dvWindowToolkitPartEnd - dvWindowToolkitPart)};
}
std::span<const unsigned char> pagePart() {
  return {dvWindowPagePart, static_cast<size_t>(dvWindowPagePartEnd - dvWindowPagePart)};
}

// ---------- the launcher's side ----------

enum class Phase { NotStarted, Open, Closed };
std::mutex phaseMutex;
Phase phase = Phase::NotStarted;
int channel = -1;  // the launcher's end, while the window's process runs
bool gameRunning = false;
bool closeWanted = false;

std::vector<std::string> windowArguments(const std::string& address, const std::string& dataFolder, bool devTools,
                                         bool running, bool iconic) {
  return {std::string(kWindowProcessFlag),
          address,
          dataFolder,
          devTools ? "1" : "0",
          running ? "1" : "0",
          iconic ? "1" : "0"};
}

// An order the window reads when it can; dropped when no window runs.
void sendLocked(std::string_view order) {
  if (phase == Phase::Open && channel >= 0) (void)::send(channel, order.data(), order.size(), MSG_NOSIGNAL);
}

void send(std::string_view order) {
  std::lock_guard lock(phaseMutex);
  sendLocked(order);
}

// ---------- the window's process ----------

bool isLauncherChannel(int descriptor) {
  int type = 0;
  socklen_t size = sizeof type;
  return ::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET;
}

template <class Function>
Function partFunction(std::string_view name, std::span<const unsigned char> bytes, const char* function) {
  std::string error;
  platform::LibraryHandle part = platform::loadLibraryFromBytes(name, bytes, error);
  auto found = platform::libraryFunction<Function>(part, function);
  if (!found) logLine(std::string(name) + ": " + (error.empty() ? std::string("no ") + function : error));
  return found;
}

// A window process started again inherits the children of its previous start: the web
// engine's processes, which end once they find their connection gone, and a file manager the
// page opened. Nothing else knows them: they are waited for here, so they do not stay as
// zombies, and the engine's are ended should one outstay the moment.
void reapPreviousChildren() {
  struct Child {
    pid_t id;
    bool engine;
  };
  std::vector<Child> children;
  const pid_t self = ::getpid();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(utf8Path("/proc"), error)) {
    std::ifstream stat(entry.path() / utf8Path("stat"));
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == self)
      children.push_back({static_cast<pid_t>(std::stoi(line)), line.compare(open + 1, 6, "WebKit") == 0});
  }
  if (children.empty()) return;
  std::thread([children] {
    constexpr auto kPause = std::chrono::milliseconds(100);
    constexpr int kPauses = 50;
    for (const Child& child : children) {
      if (!child.engine) {
        std::thread([id = child.id] { ::waitpid(id, nullptr, 0); }).detach();
        continue;
      }
      for (int pauses = 0; ::waitpid(child.id, nullptr, WNOHANG) == 0; ++pauses) {
        if (pauses == kPauses) ::kill(child.id, SIGKILL);
        std::this_thread::sleep_for(kPause);
      }
    }
  }).detach();
}

[[noreturn]] void exitWindow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);  // the toolkit's threads are not waited for
}

int runWindowProcess(const std::vector<std::string>& args) {
  // The process's name as `ps` shows it; the file it runs is the launcher's own.
  ::prctl(PR_SET_NAME, "dv-window", 0, 0, 0);
  const std::string& dataFolder = args[1];
  const bool devTools = args[2] == "1";
  auto restartIconic = [dataFolder, devTools](const std::string& address, bool running) {
    std::vector<std::string> restart = windowArguments(address, dataFolder, devTools, running, true);
    std::vector<char*> argv{const_cast<char*>(kOwnProgram)};
    for (auto& arg : restart) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    // Only the launcher's socket goes on into the new start.
    ::close_range(kChannel + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(kOwnProgram, argv.data());
    logLine(std::string("window restart: ") + std::strerror(errno));
  };
  const WindowProcessSetup setup{
      .channel = kChannel,
      .address = args[0],
      .dataFolder = dataFolder,
      .devTools = devTools,
      .gameRunning = args[3] == "1",
      .iconic = args[4] == "1",
      .emblemIcon = {dvWindowEmblemIcon, static_cast<size_t>(dvWindowEmblemIconEnd - dvWindowEmblemIcon)},
      .loadPage = [] { return partFunction<MakeWebPage>("dv-window-page", pagePart(), kMakeWebPageName); },
      .restartIconic = restartIconic};
  if (setup.iconic) reapPreviousChildren();
  auto run = partFunction<RunWindow>("dv-window-toolkit", toolkitPart(), kRunWindowName);
  if (!run) {
    logLine(kRuntimeMissing);
    exitWindow(kNoWindowStatus);
  }
  exitWindow(run(setup));
}

}  // namespace

std::optional<int> runWindowProcessIfAsked(int argc, char** argv) {
  if (argc < 2 || argv[1] != kWindowProcessFlag) return std::nullopt;
  // Only the launcher starts it, with its socket: anyone else gets nothing.
  if (argc != 7 || !isLauncherChannel(kChannel)) return 2;
  return runWindowProcess(std::vector<std::string>(argv + 2, argv + argc));
}

void enableDPIAwareness() {}

bool runLauncherWindow(const std::string& address, const std::string& dataFolder, bool devTools) {
  int ends[2];
  int64_t process = 0;
  {
    std::lock_guard lock(phaseMutex);
    // A close asked for before the window exists (an early termination request) is carried out
    // at once: there is nothing to show.
    if (closeWanted) {
      phase = Phase::Closed;
      return true;
    }
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
      logLine(std::string("window: socketpair: ") + std::strerror(errno));
      return false;
    }
    auto started = platform::startProcess({.executable = kOwnProgram,
                                           .args = windowArguments(address, dataFolder, devTools, gameRunning, false),
                                           .workingDir = {},
                                           .environment = {},
                                           .hideWindow = false,
                                           .passDescriptor = ends[1]});
    ::close(ends[1]);
    if (!started) {
      ::close(ends[0]);
      logLine("window: " + started.error().message());
      phase = Phase::Closed;
      return false;
    }
    process = *started;
    channel = ends[0];
    phase = Phase::Open;
  }
  int status = platform::waitProcess(process);
  // Ended by a signal: the web engine aborts its process when it cannot start its own, as when
  // it was removed meanwhile. The window could not show its page, as at start-up without one.
  if (status >= kEndedBySignal) logLine(kRuntimeMissing);
  std::lock_guard lock(phaseMutex);
  ::close(channel);
  channel = -1;
  phase = Phase::Closed;
  return status == 0;
}

void minimizeLauncherWindow() { send(kOrderMinimize); }

void raiseLauncherWindow() { send(kOrderRaise); }

void setLauncherGameRunning(bool running) {
  std::lock_guard lock(phaseMutex);
  gameRunning = running;  // a window started later begins in this state
  sendLocked(running ? kOrderGameRunning : kOrderGameEnded);
}

void closeLauncherWindow() {
  std::lock_guard lock(phaseMutex);
  if (phase == Phase::NotStarted) closeWanted = true;
  sendLocked(kOrderClose);
}

}  // namespace dv::launcher
