// Repair, resume and verify of one big file by its block map, against the plain tools in the
// same run:
//  1. 18 damaged bytes in one place: the bytes the repair fetches (goal <= 2 MiB) and its time,
//     against a full download of the file with curl;
//  2. 100 scattered damaged blocks: the bytes fetched (goal <= 101 MiB);
//  3. a partial download cut at 60 % whose last 64 MiB are zeros: the bytes the resume fetches
//     from before the cut (goal <= 64 MiB plus one block) beside what remains after the cut;
//  4. a check of the file on --cores cores (default 2) with its map kept, against
//     `openssl dgst -sha256` on the same file (goal >= 1.6 x), both on a copy with its holes
//     written out and cached;
//  5. the maps' size against the release's (goal <= 0.01 %).
// The file is sparse: every 1 MiB block starts with 4 KiB of its own bytes, so every block is
// different while the file costs little disk (but for the copy the check reads). The update server runs in this process
// on 127.0.0.1:8791 (the bench preset's).
//   bench_block_repair [--mib N] [--cores N] [--runs N] [--dir PARENT]
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/http_client.h"
#include "release_tool.h"
#include "update_server.h"
#include "updater/block_map.h"
#include "updater/engine.h"

namespace fs = std::filesystem;
using namespace dv;

namespace {

constexpr int kPort = 8791;
constexpr int64_t kMiB = 1 << 20;
const char* const kArchive = "data/assets.pak";

double seconds(const std::function<void()>& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The bytes of block `block`'s first 4 KiB.
std::string blockHead(int64_t block) {
  std::string head(4096, '\0');
  uint64_t state = static_cast<uint64_t>(block) * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : head) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  return head;
}

void writeSparse(const fs::path& path, int64_t size) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (int64_t block = 0; block * kMiB < size; ++block) {
      out.seekp(block * kMiB);
      std::string head = blockHead(block);
      out.write(head.data(), static_cast<std::streamsize>(std::min<int64_t>(4096, size - block * kMiB)));
    }
  }
  fs::resize_file(path, static_cast<uintmax_t>(size));
}

void overwrite(const fs::path& path, int64_t at, const std::string& bytes) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(at);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int run(int argc, char** argv) {
  int64_t mib = 4096;
  int cores = 2, runs = 3;
  std::string parent = fs::temp_directory_path().string();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--mib") mib = std::atoll(argv[i + 1]);
    if (name == "--cores") cores = std::atoi(argv[i + 1]);
    if (name == "--runs") runs = std::atoi(argv[i + 1]);
    if (name == "--dir") parent = argv[i + 1];
  }
  const int64_t size = mib * kMiB;
  const fs::path root = fs::path(parent) / fmt::format("bench-block-repair-{}", ::getpid());
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(root, ignored);
    }
  } cleanup{root};
  const fs::path source = root / "source", repo = root / "repo", game = root / "game";

  writeSparse(source / kArchive, size);
  std::ofstream(source / "DV Varer.exe") << "#!/bin/sh\n";
  release::KeygenOptions keys;
  keys.outDir = (root / "keys").string();
  auto publicKey = release::keygen(keys);
  if (!publicKey) return fmt::print(stderr, "{}\n", publicKey.error().message()), 1;
  // The archive's content is linked into the repository first, so publish finds it there and
  // copies nothing.
  auto digest = updater::hashWithBlockMap((source / kArchive).string(), 0);
  if (!digest) return fmt::print(stderr, "{}\n", digest.error().message()), 1;
  fs::create_directories(repo / "files");
  fs::create_hard_link(source / kArchive, repo / "files" / digest->sha256);
  release::PublishOptions publish;
  publish.keyFile = keys.outDir + "/ed25519.key";
  publish.repo = repo.string();
  publish.folder = source.string();
  publish.manifest.Product = "dvvarer";
  publish.manifest.Channel = "release";
  publish.manifest.Version = "1.0.0";
  publish.manifest.LaunchExe = "DV Varer.exe";
  double publishSeconds = 0;
  Result<release::PublishResult> published = fail("not run");
  publishSeconds = seconds([&] { published = release::publish(publish); });
  if (!published) return fmt::print(stderr, "{}\n", published.error().message()), 1;

  std::atomic<int64_t> sent{0};
  server::ServerOptions serverOptions;
  serverOptions.repository = repo.string();
  serverOptions.quiet = true;
  serverOptions.onFileBytes = [&](const std::string&, int64_t bytes) { sent += bytes; };
  server::UpdateServer server(serverOptions);
  if (!server.bind("127.0.0.1", kPort))
    return fmt::print(stderr, "bench_block_repair: 127.0.0.1:{} is taken; stop what listens there\n", kPort), 1;
  std::thread serving([&] { server.serve(); });
  struct Stop {
    server::UpdateServer& server;
    std::thread& thread;
    ~Stop() {
      server.stop();
      thread.join();
    }
  } stop{server, serving};
  const std::string origin = server.origin();

  updater::Engine engine;
  engine.HTTPClient = std::make_shared<platform::HttpClient>();
  engine.PublicKeyB64 = *publicKey;
  auto manifest = engine.FetchSignedManifest(Context(), origin, "release", "");
  if (!manifest) return fmt::print(stderr, "{}\n", manifest.error().message()), 1;
  const updater::FileEntry* archive = nullptr;
  for (const auto& entry : manifest->Files)
    if (entry.Path == kArchive) archive = &entry;
  if (!archive || !archive->BlockMap) return fmt::print(stderr, "the archive has no block map\n"), 1;

  fs::create_directories(game);
  fs::copy_file(source / "DV Varer.exe", game / "DV Varer.exe");
  std::ofstream(game / ".dv_installed.json") << R"({"product":"dvvarer","version":"1.0.0"})";
  auto repair = [&](updater::Hashing hashing, const char* what) {
    sent = 0;
    double took = seconds([&] {
      auto [plan, status] = engine.InstallOrUpdate(Context(), origin, game.string(), "", *manifest, nullptr, hashing);
      if (!status) fmt::print(stderr, "{}: {}\n", what, status.error().message()), std::exit(1);
    });
    return std::pair{sent.load(), took};
  };

  fmt::print("load average: {}", [] {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line + "\n";
  }());
  fmt::print("file: {} MiB, blocks of {} KiB; publish with maps: {:.1f} s\n", mib, archive->BlockMap->BlockSize / 1024,
             publishSeconds);

  // 1. 18 bytes in one place, the map not yet kept: it is fetched too.
  writeSparse(game / kArchive, size);
  overwrite(game / kArchive, size * 3 / 5 + 1234, std::string(18, 'x'));
  auto [oneBytes, oneSeconds] = repair(updater::Hashing::Everything, "repair of 18 bytes");
  const std::string url = origin + archive->URL;
  double curlSeconds = seconds([&] {
    std::string command = fmt::format("curl -s -o /dev/null '{}'", url);
    if (std::system(command.c_str()) != 0) fmt::print(stderr, "curl failed\n"), std::exit(1);
  });
  fmt::print(
      "18 damaged bytes: repair fetched {} bytes ({:.2f} MiB with the map; goal <= 2 MiB) in {:.2f} s; "
      "curl of the whole file: {} bytes in {:.2f} s (ratio of bytes {:.5f})\n",
      oneBytes, double(oneBytes) / kMiB, oneSeconds, size, curlSeconds, double(oneBytes) / double(size));

  // 2. 100 blocks spread over the file.
  for (int i = 0; i < 100; ++i) overwrite(game / kArchive, (size / 100) * i + 17, "!");
  auto [scatteredBytes, scatteredSeconds] = repair(updater::Hashing::Everything, "repair of 100 blocks");
  fmt::print("100 scattered damaged blocks: fetched {:.2f} MiB (goal <= 101 MiB) in {:.2f} s\n",
             double(scatteredBytes) / kMiB, scatteredSeconds);

  // 3. A partial cut at 60 % whose last 64 MiB never reached the disk.
  const int64_t cut = size * 3 / 5 / kMiB * kMiB;
  const fs::path partial = game / ".dv_staging" / (std::string(kArchive) + ".dvpart");
  fs::remove(game / kArchive);
  writeSparse(partial, cut);
  {
    std::fstream file(partial, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(cut - 64 * kMiB);
    std::string zeros(kMiB, '\0');
    for (int i = 0; i < 64; ++i) file.write(zeros.data(), kMiB);
  }
  auto [resumeBytes, resumeSeconds] = repair(updater::Hashing::UseCache, "resume");
  const int64_t refetched = resumeBytes - (size - cut);
  fmt::print(
      "resume of a partial cut at 60 % with a 64 MiB zero tail: fetched {:.2f} MiB in {:.2f} s; {:.2f} MiB "
      "of it from before the cut (goal <= {:.2f} MiB); without maps the partial fails its check and the whole "
      "{} MiB is fetched again after the {:.2f} MiB that remained\n",
      double(resumeBytes) / kMiB, resumeSeconds, double(refetched) / kMiB,
      64.0 + double(archive->BlockMap->BlockSize) / kMiB, mib, double(size - cut) / kMiB);

  // 4. A check with the map kept, on `cores` cores, against openssl on the same cores.
  // The first `cores` of the cores this process may use; openssl, started from here, inherits them.
  cpu_set_t allowed, set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof allowed, &allowed);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &set);
      ++taken;
    }
  sched_setaffinity(0, sizeof set, &set);
  // A player's file is data throughout: the check reads a copy with its holes written out, in
  // the page cache for both readers. (Reading a hole costs the kernel more than reading data on
  // some machines, and would measure that instead of the check.)
  const fs::path written = root / "game-written";
  if (std::system(fmt::format("cp -a --sparse=never '{}' '{}' && cat '{}' > /dev/null", game.string(), written.string(),
                              (written / kArchive).string())
                      .c_str()) != 0)
    return fmt::print(stderr, "could not write the copy to check\n"), 1;
  std::vector<double> ours, peer;
  for (int round = 0; round < runs; ++round) {
    ours.push_back(seconds([&] {
      auto plan =
          engine.PlanDelta(Context(), written.string(), *manifest, nullptr, {.hashing = updater::Hashing::Everything});
      if (!plan || plan->Corrupted != 0) fmt::print(stderr, "the check failed\n"), std::exit(1);
    }));
    peer.push_back(seconds([&] {
      std::string command = fmt::format("openssl dgst -sha256 '{}' > /dev/null", (written / kArchive).string());
      if (std::system(command.c_str()) != 0) fmt::print(stderr, "openssl failed\n"), std::exit(1);
    }));
  }
  fmt::print(
      "check of the {} MiB file on {} cores (median of {}): {:.2f} s; openssl dgst -sha256: {:.2f} s "
      "(ratio {:.2f}; goal >= 1.6)\n",
      mib, cores, runs, median(ours), median(peer), median(peer) / median(ours));

  // 5. The maps against the release: 32 bytes a block, so a 40 GiB release is the same share.
  const double share = double(published->blockMapBytes) / double(published->totalSize) * 100;
  fmt::print("block maps: {} bytes for {} bytes of release ({:.4f} %; a 40 GiB release: {:.2f} MB; goal <= 0.01 %)\n",
             published->blockMapBytes, published->totalSize, share, 40.0 * 1024 * 1024 * 1024 * share / 100 / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
