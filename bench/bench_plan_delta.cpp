// PlanDelta over a synthetic install against the system's own digest tools on the same files,
// one file after another (PlanDelta reads several at once, one per core).
//   bench_plan_delta [--large-mib N] [--large-files N] [--small-files N] [--runs N] [--goal X]
//                    [--dir PARENT]
// Defaults: 2048 MiB in four large files plus 2,000 small files (1 to 64 KiB). Every figure is
// measured with a warm page cache; the median of --runs is printed, the runs of PlanDelta and
// its peers taking turns. Goal (--goal): openssl time / PlanDelta time, 0.9 by default.
// A second peer runs one openssl per core at once: the most this machine gives right now for
// parallel hashing, so a missed goal can be told apart from a machine whose cores are busy.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>

#include "updater/engine.h"
#include "updater/hashing.h"

namespace fs = std::filesystem;
using dv::updater::Engine;
using dv::updater::FileEntry;
using dv::updater::ReleaseManifest;

namespace {

struct Options {
  int64_t largeMiB = 2048;
  int largeFiles = 4;
  int smallFiles = 2000;
  int runs = 3;
  double goal = 0.9;
  std::string parent = fs::temp_directory_path().string();
};

// Cheap incompressible-looking bytes (xorshift), so nothing below can take a shortcut.
void writeFile(const fs::path& path, int64_t size, uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (int64_t left = size; left > 0;) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    auto chunk = std::min<int64_t>(left, static_cast<int64_t>(block.size() * sizeof(uint64_t)));
    out.write(reinterpret_cast<const char*>(block.data()), chunk);
    left -= chunk;
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double cpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto toSeconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

double seconds(const std::function<void()>& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void runTool(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    fmt::print(stderr, "failed: {}\n", command);
    std::exit(1);
  }
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--large-mib")
      options.largeMiB = std::stoll(value);
    else if (name == "--large-files")
      options.largeFiles = std::max(1, std::stoi(value));
    else if (name == "--small-files")
      options.smallFiles = std::stoi(value);
    else if (name == "--goal")
      options.goal = std::stod(value);
    else if (name == "--runs")
      options.runs = std::max(1, std::stoi(value));
    else if (name == "--dir")
      options.parent = value;
    else {
      fmt::print(stderr, "unknown option {}\n", name);
      std::exit(2);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const fs::path root = fs::path(options.parent) / fmt::format("dv-bench-plan-{}", ::getpid());
  const fs::path install = root / "install";

  fmt::print("creating {} MiB in {} large files and {} small files under {}\n", options.largeMiB, options.largeFiles,
             options.smallFiles, install.string());
  std::vector<std::pair<std::string, int64_t>> layout;
  for (int i = 0; i < options.largeFiles; ++i)
    layout.emplace_back(fmt::format("data/pack{}.pak", i), options.largeMiB * (1 << 20) / options.largeFiles);
  for (int i = 0; i < options.smallFiles; ++i)
    layout.emplace_back(fmt::format("assets/{:02}/item{:04}.bin", i % 50, i), 1024 + (i * 7919) % (63 * 1024));

  ReleaseManifest manifest;
  manifest.Version = "1.0.0";
  int64_t totalBytes = 0;
  std::string fileList;
  for (size_t i = 0; i < layout.size(); ++i) {
    const auto& [path, size] = layout[i];
    writeFile(install / path, size, i + 1);
    // Digesting every file once both builds the manifest and warms the page cache.
    auto digest = dv::updater::FileSHA256((install / path).string());
    if (!digest) {
      fmt::print(stderr, "{}\n", digest.error().message());
      return 1;
    }
    manifest.Files.push_back(FileEntry{path, size, digest->hex, "/files/" + digest->hex, false, {}});
    totalBytes += size;
    fileList += (install / path).string() + "\n";
  }
  std::ofstream(root / "files.txt") << fileList;
  const std::string xargs = "xargs -d '\\n' -a '" + (root / "files.txt").string() + "' ";

  Engine engine;
  auto plan = [&] {
    auto result = engine.PlanDelta(dv::Context(), install.string(), manifest);
    if (!result || !result->ToDownload.empty()) {
      fmt::print(stderr, "unexpected plan\n");
      std::exit(1);
    }
  };
  // Taking turns spreads the load of a shared machine over every tool alike.
  std::vector<double> planRuns, opensslRuns, parallelRuns, sha256sumRuns;
  const std::string perCore = fmt::format("-P {} -n 1 ", std::max(1u, std::thread::hardware_concurrency()));
  double planCpu = 0;
  for (int i = 0; i < options.runs; ++i) {
    double cpuBefore = cpuSeconds(RUSAGE_SELF);
    planRuns.push_back(seconds(plan));
    planCpu += cpuSeconds(RUSAGE_SELF) - cpuBefore;
    opensslRuns.push_back(seconds([&] { runTool(xargs + "openssl dgst -sha256 > /dev/null"); }));
    parallelRuns.push_back(seconds([&] { runTool(xargs + perCore + "openssl dgst -sha256 > /dev/null"); }));
    sha256sumRuns.push_back(seconds([&] { runTool(xargs + "sha256sum > /dev/null"); }));
  }
  const double planSeconds = median(planRuns), opensslSeconds = median(opensslRuns),
               parallelSeconds = median(parallelRuns), sha256sumSeconds = median(sha256sumRuns);

  const double mib = static_cast<double>(totalBytes) / (1 << 20);
  fmt::print("files: {}, bytes: {} ({:.1f} MiB), median of {} runs, warm cache, {} cores\n", layout.size(), totalBytes,
             mib, options.runs, std::thread::hardware_concurrency());
  fmt::print("  PlanDelta            {:8.3f} s  {:8.1f} MiB/s\n", planSeconds, mib / planSeconds);
  fmt::print("  openssl dgst -sha256 {:8.3f} s  {:8.1f} MiB/s\n", opensslSeconds, mib / opensslSeconds);
  fmt::print("  openssl, one per core{:8.3f} s  {:8.1f} MiB/s\n", parallelSeconds, mib / parallelSeconds);
  fmt::print("  sha256sum            {:8.3f} s  {:8.1f} MiB/s\n", sha256sumSeconds, mib / sha256sumSeconds);
  fmt::print("  ratio PlanDelta / openssl: {:.2f} (goal >= {:.2f})\n", opensslSeconds / planSeconds, options.goal);
  // On a busy machine the other cores may not be free; this shows how many PlanDelta kept busy.
  double planWall = 0;
  for (double run : planRuns) planWall += run;
  fmt::print("  cores kept busy by PlanDelta: {:.2f} (CPU time / wall time)\n", planCpu / planWall);
  fmt::print("  ratio PlanDelta / openssl one per core: {:.2f} (the machine's parallel ceiling: {:.2f} x openssl)\n",
             parallelSeconds / planSeconds, opensslSeconds / parallelSeconds);
  fmt::print("  ratio PlanDelta / sha256sum: {:.2f}\n", sha256sumSeconds / planSeconds);

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
