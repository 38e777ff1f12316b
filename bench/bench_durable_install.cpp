// The price of putting an install on the disk for good: a release of 1 GiB by default, in one
// file or split into --files equal files, installed from the real update server on 127.0.0.1,
// with the flushes that keep the installed state from naming data not yet on the disk, against
// the same install with the flushes skipped through the platform's observer (a peer only this
// benchmark builds; the product always flushes). The two take turns; each starts from a clean
// page cache (sync, and the cache dropped where the benchmark may, between runs, not timed), so
// neither pays for the other's write-back. Goal: with flushes at most 10 % slower.
//
// The server's own files are then read back into the cache before the install starts, as a
// remote server would have them at hand: read from this disk during the install, they would
// compete with the flushed install's writes alone and charge the server's disk to the flushes.
// --cold-server leaves them on the disk, for the figure with that contest in it.
//
// Over loopback the download outruns the disk, and the flushed install then waits for the disk
// to write what the unflushed peer leaves in the page cache: that ratio is the disk's speed
// against loopback's, which no overlap removes. --wire N holds both installs to N MiB/s with the
// launcher's own speed limit, a player's line (112: a gigabit one), where the flushes should
// hide behind the download.
//   bench_durable_install [--mib N] [--files N] [--rounds N] [--dir PARENT] [--cold-server] [--wire MIBPS]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/disk_steps.h"
#include "platform/http_client.h"
#include "release_tool.h"
#include "update_server.h"
#include "updater/engine.h"

namespace fs = std::filesystem;
using namespace dv;

namespace {

// Notes when the last staged file's data flush starts (soon after its last byte) and when the
// first folder flush starts (every data flush done), and skips the flushes for the peer.
class Timeline : public platform::DiskStepObserver {
 public:
  explicit Timeline(bool flushes) : flushes_(flushes) {}
  bool onStep(platform::DiskStep step, const std::string& path, const std::string&) override {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    if (step == platform::DiskStep::FlushFile && path.ends_with(".dvpart")) lastFlush_ = now;
    if (step == platform::DiskStep::FlushFolder && !flushed_) flushed_ = now;
    return flushes_;
  }
  // Seconds from `start` to the last file's flush, and that flush's own.
  std::pair<double, double> split(std::chrono::steady_clock::time_point start) {
    std::lock_guard lock(mutex_);
    auto seconds = [](auto duration) { return std::chrono::duration<double>(duration).count(); };
    return {seconds(lastFlush_ - start), seconds(flushed_.value_or(lastFlush_) - lastFlush_)};
  }

 private:
  bool flushes_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point lastFlush_;
  std::optional<std::chrono::steady_clock::time_point> flushed_;
};

// Reads every file under the folder, so that the page cache holds it.
void readAll(const std::string& folder) {
  std::vector<char> buffer(1 << 20);
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      }
    }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Drops the clean pages too, so that neither install reads what the other left cached; only
// root may, and elsewhere the sync alone has to do.
bool dropPageCache() {
  std::ofstream drop("/proc/sys/vm/drop_caches");
  return static_cast<bool>(drop << "1\n" << std::flush);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = 1024;
  int64_t files = 1;
  int rounds = 3;
  bool coldServer = false;
  int64_t wireMiBps = 0;
  std::string parent = fs::temp_directory_path().string();
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--cold-server")
      coldServer = true;
    else if (i + 1 >= argc)
      break;
    else if (flag == "--mib")
      mib = std::stoll(argv[++i]);
    else if (flag == "--files")
      files = std::max<int64_t>(1, std::stoll(argv[++i]));
    else if (flag == "--rounds")
      rounds = std::stoi(argv[++i]);
    else if (flag == "--dir")
      parent = argv[++i];
    else if (flag == "--wire")
      wireMiBps = std::max<int64_t>(0, std::stoll(argv[++i]));
  }
  std::string root = parent + "/dv-bench-durable-" + std::to_string(::getpid());
  fs::create_directories(root + "/source");
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{root};

  {
    std::mt19937_64 random(29);
    std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
    std::ofstream out;
    const int64_t perFile = std::max<int64_t>(1, mib / files);  // the last file takes the rest
    for (int64_t i = 0; i < mib; ++i) {
      if (i % perFile == 0 && i / perFile < files) {
        out.close();
        out.open(root + fmt::format("/source/game{:03}.pak", i / perFile), std::ios::binary);
      }
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
  }
  std::ofstream(root + "/source/DV Varer.exe") << "#!/bin/sh\n";
  release::KeygenOptions keys;
  keys.outDir = root + "/keys";
  auto publicKey = release::keygen(keys);
  release::PublishOptions publish;
  publish.keyFile = root + "/keys/ed25519.key";
  publish.repo = root + "/repo";
  publish.folder = root + "/source";
  publish.manifest.Product = "dvvarer";
  publish.manifest.Channel = "release";
  publish.manifest.Version = "1.0.0";
  publish.manifest.Build = 1;
  publish.manifest.LaunchExe = "DV Varer.exe";
  if (!publicKey || !release::publish(publish)) {
    std::fprintf(stderr, "could not publish the release\n");
    return 1;
  }
  fs::remove_all(root + "/source");

  server::ServerOptions options;
  options.repository = root + "/repo";
  options.quiet = true;
  server::UpdateServer updateServer(options);
  if (!updateServer.bind("127.0.0.1", 0)) {
    std::fprintf(stderr, "could not listen on 127.0.0.1\n");
    return 1;
  }
  std::thread serving([&] { updateServer.serve(); });
  struct StopServer {
    server::UpdateServer& server;
    std::thread& thread;
    ~StopServer() {
      server.stop();
      thread.join();
    }
  } stopServer{updateServer, serving};

  updater::Engine engine;
  engine.HTTPClient = std::make_shared<platform::HttpClient>();
  engine.PublicKeyB64 = *publicKey;
  if (wireMiBps > 0) engine.SetSpeedLimitKBps(wireMiBps * 1024);
  auto manifest = engine.FetchSignedManifest(Context(), updateServer.origin(), "release", "");
  if (!manifest) {
    std::fprintf(stderr, "%s\n", manifest.error().message().c_str());
    return 1;
  }

  // One install: its whole time, and the last file's data flush, which is the part of the
  // flushes that no download hides.
  struct Run {
    double seconds, lastFlush;
  };
  auto install = [&](bool flushes) -> Run {
    const std::string folder = root + "/game";
    fs::remove_all(folder);
    ::sync();
    dropPageCache();
    if (!coldServer) readAll(root + "/repo");
    Timeline timeline(flushes);
    platform::setDiskStepObserver(&timeline);
    auto start = std::chrono::steady_clock::now();
    auto [plan, result] = engine.InstallOrUpdate(Context(), updateServer.origin(), folder, "", *manifest, {});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    platform::setDiskStepObserver(nullptr);
    if (!result) {
      std::fprintf(stderr, "install failed: %s\n", result.error().message().c_str());
      std::exit(1);
    }
    auto [toLastFlush, lastFlush] = timeline.split(start);
    std::printf("  %s %5.2f s: %5.2f s to the last file's data flush, %5.2f s in it\n",
                flushes ? "flushed:" : "skipped:", seconds, toLastFlush, lastFlush);
    return {seconds, lastFlush};
  };

  std::printf("load average at start: ");
  std::fflush(stdout);
  std::system("cut -d' ' -f1-3 /proc/loadavg");
  std::vector<double> durable, skipped, waits;
  for (int round = 0; round < rounds; ++round) {
    // Taking turns, each going first every other round.
    bool durableFirst = round % 2 == 0;
    for (bool flushes : {durableFirst, !durableFirst}) {
      Run run = install(flushes);
      (flushes ? durable : skipped).push_back(run.seconds);
      if (flushes) waits.push_back(run.lastFlush);
    }
  }
  double withFlushes = median(durable), without = median(skipped);
  if (wireMiBps > 0)
    std::printf("both held to %lld MiB/s by the launcher's speed limit\n", static_cast<long long>(wireMiBps));
  std::printf("median of %d rounds, taking turns, %s before each; the server's files %s\n", rounds,
              dropPageCache() ? "page cache synced and dropped" : "page cache synced (not dropped: not root)",
              coldServer ? "read from the disk" : "read back into the cache first");
  std::printf("install of %lld MiB in %lld files, flushed:        %6.2f s  (%.0f MiB/s)\n", static_cast<long long>(mib),
              static_cast<long long>(files), withFlushes, mib / withFlushes);
  std::printf("  of which the last file's data flush:         %6.2f s\n", median(waits));
  std::printf("install of %lld MiB in %lld files, flushes skipped: %6.2f s  (%.0f MiB/s)\n",
              static_cast<long long>(mib), static_cast<long long>(files), without, mib / without);
  std::printf("flushed / skipped:                  %6.3f  (goal <= 1.10)\n", withFlushes / without);
  return 0;
}
