// The update check against an intact install of a real game's size: ten 4 GiB files and the
// program, as sparse files, with the installed state naming the signed manifest's release, served
// by the real update server on 127.0.0.1. Each figure is printed beside its peer from this run:
//   - a check with a warm verified-hash cache against the same check without the cache (which
//     hashes until its deadline and leaves the rest to the background);
//   - start-up to "ready" (a new application and its first check), warm against cold;
//   - the background pass that fills the cache.
// Goals: a warm check at most 0.5 CPU-seconds and 1 s; start-up to "ready" at most 2 s.
//   bench_large_check [--dir PARENT] [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "launcher/app.h"
#include "platform/crypto.h"
#include "update_server.h"
#include "support/app_access.h"
#include "support/sparse_install.h"
#include "updater/verified_cache.h"

namespace fs = std::filesystem;

namespace {

using dv::testing::processCpuSeconds;

struct Cost {
  double wall = 0;
  double cpu = 0;
};

template <class Work>
Cost measure(Work work) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = processCpuSeconds();
  work();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), processCpuSeconds() - cpu};
}

Cost median(std::vector<Cost> costs) {
  auto middle = [&](auto field) {
    std::vector<double> values;
    for (const auto& cost : costs) values.push_back(cost.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  return {middle(&Cost::wall), middle(&Cost::cpu)};
}

std::string status(dv::launcher::LauncherApp& app) {
  std::lock_guard lock(app.mu);
  return std::string(dv::updater::stateText(access(app).progress.State)) + " · " + access(app).progress.Phase;
}

void waitForBackground(dv::launcher::LauncherApp& app) {
  for (int i = 0; i < 36000; ++i) {
    {
      std::lock_guard lock(app.mu);
      if (!access(app).verifyCancel) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string parent = fs::temp_directory_path().string();
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--dir") parent = argv[i + 1];
    if (name == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const fs::path root = fs::path(parent) / fmt::format("dv-bench-large-{}", ::getpid());
  const std::string installDir = (root / "game").string();
  const std::string repo = (root / "repo").string();
  fs::create_directories(root / "repo/manifests");

  const dv::updater::ReleaseManifest manifest = dv::testing::makeSparseInstall(installDir);

  auto key = dv::platform::ed25519Generate();
  if (!key) return 1;
  const std::string compact = dv::writeJson(dv::updater::toJson(manifest));
  auto signature = dv::platform::ed25519Sign(key->privateKey, compact);
  if (!signature) return 1;
  std::ofstream(root / "repo/manifests/release.json")
      << R"({"keyId":"bench","manifest":)" << compact << R"(,"signature":")" << dv::platform::base64Encode(*signature)
      << "\"}\n";

  dv::server::ServerOptions serverOptions;
  serverOptions.repository = repo;
  serverOptions.quiet = true;
  dv::server::UpdateServer server(serverOptions);
  if (!server.bind("127.0.0.1", 0)) return 1;
  std::thread serving([&] { server.serve(); });

  dv::launcher::LauncherEnvironment environment;
  environment.dataDir = (root / "data").string();
  environment.builtinServer = server.origin();
  environment.builtinKey = dv::platform::base64Encode(key->publicKey);
  auto newApp = [&] { return dv::launcher::newLauncherApp(installDir, false, environment); };

  std::printf("install: %d files of 4 GiB and the program (sparse), release 1.0.0 installed; load %s\n",
              dv::testing::kSparseParts, dv::platform::readFile("/proc/loadavg").value_or("?").substr(0, 14).c_str());
  // Cold: no cache. The check hashes until its deadline, says "ready", and the background pass
  // reads the rest.
  std::shared_ptr<dv::launcher::LauncherApp> cold;
  Cost coldStartup = measure([&] {
    cold = newApp();
    cold->checkAll();
  });
  std::printf("cold start-up to ready: %.2f s wall, %.2f CPU-s  [%s]\n", coldStartup.wall, coldStartup.cpu,
              status(*cold).c_str());
  Cost background = measure([&] { waitForBackground(*cold); });
  std::printf("background pass to the end: %.2f s wall, %.2f CPU-s\n", background.wall, background.cpu);

  std::vector<Cost> warmChecks, warmStartups, coldChecks;
  for (int run = 0; run < runs; ++run) {
    warmChecks.push_back(measure([&] { cold->checkAll(); }));
    // Start-up: the application reads its settings and the folder, then runs its first check.
    warmStartups.push_back(measure([&] { newApp()->checkAll(); }));
  }
  const std::string warmStatus = status(*cold);
  // The peer: the same check with the cache gone, the rest of the run measured on the same disk.
  // One run: it costs the deadline each time.
  fs::remove(root / "game" / dv::updater::kVerifiedCacheFile);
  auto peer = newApp();
  coldChecks.push_back(measure([&] { peer->checkAll(); }));
  {
    std::lock_guard lock(peer->mu);
    if (access(*peer).verifyCancel) access(*peer).verifyCancel();
  }
  waitForBackground(*peer);

  Cost warm = median(warmChecks), warmStart = median(warmStartups), coldCheck = median(coldChecks);
  std::printf("check, warm cache (median of %d): %.3f s wall, %.3f CPU-s  [%s]  goal <= 1 s, <= 0.5 CPU-s: %s\n", runs,
              warm.wall, warm.cpu, warmStatus.c_str(), warm.wall <= 1 && warm.cpu <= 0.5 ? "met" : "MISSED");
  std::printf("check, no cache (peer):           %.3f s wall, %.3f CPU-s  -> warm is %.0fx less wall, %.0fx less CPU\n",
              coldCheck.wall, coldCheck.cpu, coldCheck.wall / std::max(warm.wall, 1e-6),
              coldCheck.cpu / std::max(warm.cpu, 1e-6));
  std::printf("start-up to ready, warm (median of %d): %.3f s wall  goal <= 2 s: %s; cold (peer) %.2f s -> %.0fx\n",
              runs, warmStart.wall, warmStart.wall <= 2 ? "met" : "MISSED", coldStartup.wall,
              coldStartup.wall / std::max(warmStart.wall, 1e-6));

  server.stop();
  serving.join();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
