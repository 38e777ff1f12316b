// Local API figures: the launcher's idle resident memory, and /api/state throughput and
// latency with 6 keep-alive clients beside a trivial handler on the same server.
// Usage: bench_local_api <path to dvlauncher> [seconds per run]
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/app.h"
#include "launcher/local_api.h"

using namespace dv::launcher;
using Clock = std::chrono::steady_clock;

namespace {

// Latencies are in microseconds. All three fields are zero when not one request succeeded.
struct Figures {
  double requestsPerSecond;
  double p50Micros;
  double p99Micros;
};

// Each client sends its next request only after the previous reply, so at most `clients` requests
// are in flight. A thread appends only to its own latencies[i], which needs no lock because the
// lists are merged after every join.
Figures hammer(int port, const std::string& path, int clients, double seconds) {
  std::vector<std::vector<double>> latencies(clients);
  std::vector<std::thread> threads;
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      // Bounded: at most 2 million requests per client, and the time limit.
      for (int n = 0; n < 2'000'000 && Clock::now() < until; ++n) {
        auto start = Clock::now();
        auto response = client.Get(path);
        // A failed or non-200 reply ends this client's loop unrecorded, while the others go on.
        if (!response || response->status != 200) break;
        latencies[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<double> all;
  for (auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  if (all.empty()) return {0, 0, 0};
  // The rate divides by the requested time, not the measured one. The percentiles are indexes into
  // the sorted list: 200 samples give all[100] for p50 and all[198] for p99.
  return {all.size() / seconds, all[all.size() / 2], all[std::min(all.size() - 1, all.size() * 99 / 100)]};
}

// One field of /proc/<pid>/smaps_rollup, in KiB ("Rss", "Pss", "Private_Dirty", ...).
long memoryKB(pid_t pid, const std::string& field) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  // The colon keeps "Pss" from matching a longer field name such as "Pss_Dirty". stol skips the
  // padding and stops before "kB".
  while (std::getline(rollup, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  // The process is gone, its file is unreadable or the field is absent.
  return -1;
}

struct Memory {
  long rss, pss, privateKB;
};

// Runs the launcher as a child with a temporary HOME, samples it while it is alive, then stops it.
// waitpid comes before the folder is removed, so the launcher is no longer writing there.
Memory idleLauncherMemory(const std::string& launcher) {
  auto home = std::filesystem::temp_directory_path() / ("dvbench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  pid_t pid = ::fork();
  // The child must leave through _exit if execl fails, or it would carry on as a second copy of
  // this benchmark.
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(launcher.c_str(), launcher.c_str(), "--port", "0", nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // start-up and the first check settle
  Memory memory{memoryKB(pid, "Rss"), memoryKB(pid, "Pss"),
                memoryKB(pid, "Private_Clean") + memoryKB(pid, "Private_Dirty")};
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(home);
  return memory;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dvlauncher> [seconds]\n", argv[0]);
    return 2;
  }
  // Applies to each of the two runs, so the default loads the server for about 10 s in total.
  double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;

  // Comes before this process starts any threads, as the forked child calls setenv before its
  // exec.
  Memory memory = idleLauncherMemory(argv[1]);
  std::printf("idle launcher resident memory: %.1f MB RSS (goal <= 12 MB), %.1f MB PSS, %.1f MB private\n",
              memory.rss / 1024.0, memory.pss / 1024.0, memory.privateKB / 1024.0);

  auto home = std::filesystem::temp_directory_path() / ("dvbench-api-" + std::to_string(::getpid()));
  LauncherEnvironment env;
  env.dataDir = (home / "data").string();
  env.builtinServer = "http://127.0.0.1:1";
  auto app = newLauncherApp((home / "game").string(), false, env);
  Handler routes = buildHandler(app);
  LocalServer server([routes](const httplib::Request& request, httplib::Response& response) {
    // Answered ahead of the real routes but through the same server and client code, so the
    // difference between the two figures is the cost of the routes.
    if (request.path == "/bench/trivial") return writeJSON(response, 200, R"({"ok":true})");
    routes(request, response);
  });
  // Port 0 lets the system pick a free port, which server.port() then reports.
  if (!server.listen(0)) return 1;
  server.serveInBackground();

  // The runs follow one another so that they don't compete for the processor.
  Figures trivial = hammer(server.port(), "/bench/trivial", 6, seconds);
  Figures state = hammer(server.port(), "/api/state", 6, seconds);
  std::printf("%-14s %12s %10s %10s\n", "handler", "req/s", "p50 us", "p99 us");
  std::printf("%-14s %12.0f %10.0f %10.0f\n", "trivial", trivial.requestsPerSecond, trivial.p50Micros,
              trivial.p99Micros);
  std::printf("%-14s %12.0f %10.0f %10.0f\n", "/api/state", state.requestsPerSecond, state.p50Micros, state.p99Micros);
  // For example, 15000 req/s against 20000 gives 0.75, which meets the goal. With no trivial
  // result it prints 0 rather than dividing by zero.
  std::printf("/api/state throughput / trivial: %.2f (goal >= 0.70)\n",
              trivial.requestsPerSecond > 0 ? state.requestsPerSecond / trivial.requestsPerSecond : 0.0);
  server.shutdown(std::chrono::milliseconds(2000));
  std::filesystem::remove_all(home);
  return 0;
}
