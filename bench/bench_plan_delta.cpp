// PlanDelta over a synthetic install against the system's own digest tools on the same files.
//   bench_plan_delta [--large-mib N] [--small-files N] [--runs N] [--dir PARENT]
// Defaults: 2048 MiB in four large files plus 2,000 small files (1 to 64 KiB). Every figure is
// measured with a warm page cache; the best of --runs is printed. Goal: PlanDelta / openssl >= 0.9.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "updater/engine.h"
#include "updater/hashing.h"

namespace fs = std::filesystem;
using dv::updater::Engine;
using dv::updater::FileEntry;
using dv::updater::ReleaseManifest;

namespace {

struct Options {
  int64_t largeMiB = 2048;
  int smallFiles = 2000;
  int runs = 3;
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

double bestSeconds(int runs, const std::function<void()>& body) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    body();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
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
    if (name == "--large-mib") options.largeMiB = std::stoll(value);
    else if (name == "--small-files") options.smallFiles = std::stoi(value);
    else if (name == "--runs") options.runs = std::max(1, std::stoi(value));
    else if (name == "--dir") options.parent = value;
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

  fmt::print("creating {} MiB in 4 large files and {} small files under {}\n", options.largeMiB,
             options.smallFiles, install.string());
  std::vector<std::pair<std::string, int64_t>> layout;
  for (int i = 0; i < 4; ++i) layout.emplace_back(fmt::format("data/pack{}.pak", i), options.largeMiB * (1 << 20) / 4);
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
    manifest.Files.push_back(FileEntry{path, size, digest->hex, "/files/" + digest->hex, false});
    totalBytes += size;
    fileList += (install / path).string() + "\n";
  }
  std::ofstream(root / "files.txt") << fileList;
  const std::string xargs = "xargs -d '\\n' -a '" + (root / "files.txt").string() + "' ";

  Engine engine;
  auto planSeconds = bestSeconds(options.runs, [&] {
    auto plan = engine.PlanDelta(dv::Context(), install.string(), manifest);
    if (!plan || !plan->ToDownload.empty()) {
      fmt::print(stderr, "unexpected plan\n");
      std::exit(1);
    }
  });
  auto opensslSeconds = bestSeconds(options.runs, [&] { runTool(xargs + "openssl dgst -sha256 > /dev/null"); });
  auto sha256sumSeconds = bestSeconds(options.runs, [&] { runTool(xargs + "sha256sum > /dev/null"); });

  const double mib = static_cast<double>(totalBytes) / (1 << 20);
  fmt::print("files: {}, bytes: {} ({:.1f} MiB), best of {} runs, warm cache\n", layout.size(), totalBytes, mib,
             options.runs);
  fmt::print("  PlanDelta            {:8.3f} s  {:8.1f} MiB/s\n", planSeconds, mib / planSeconds);
  fmt::print("  openssl dgst -sha256 {:8.3f} s  {:8.1f} MiB/s\n", opensslSeconds, mib / opensslSeconds);
  fmt::print("  sha256sum            {:8.3f} s  {:8.1f} MiB/s\n", sha256sumSeconds, mib / sha256sumSeconds);
  fmt::print("  ratio PlanDelta / openssl: {:.2f} (goal >= 0.90)\n", opensslSeconds / planSeconds);
  fmt::print("  ratio PlanDelta / sha256sum: {:.2f}\n", sha256sumSeconds / planSeconds);

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
