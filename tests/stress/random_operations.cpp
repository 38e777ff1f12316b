// A seeded run of random page actions against a real launcher and a real update server on
// 127.0.0.1: install, pause, continue, cancel, repair, check, clean cache, settings (speed,
// channel, the install folder), play, uninstall, sign-out, with files damaged between them.
// After every step it checks what the page may claim:
//   - "ready" only when the chosen folder holds the installed release;
//   - "paused" only while its staging is there;
//   - "running" while the game lives, and at most one game;
//   - a job or a pause stays in the folder it started in;
//   - every request is answered, with 200 or a 400 that says why.
//   dv_random_operations [--seed N] [--count N] [--seeds K]
// Prints the seed, the number of operations and the violations; on a violation also the
// sequence so far, which the same seed replays. Exit 1 on any violation.
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "launcher/app.h"
#include "launcher/local_api.h"
#include "release_tool.h"
#include "support/app_access.h"
#include "support/first_release.h"
#include "support/temp_dir.h"
#include "support/test_support.h"
#include "update_server.h"
#include "updater/pipeline.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dv::updater::ProgressState;

enum class Step {
  Install,
  Pause,
  Cancel,
  Repair,
  Check,
  CleanCache,
  SpeedLimit,
  Channel,
  FolderChange,
  Play,
  Uninstall,
  SignOut,
  DamageGame,
  DamageStaging,
  Wait,
  Count
};
constexpr const char* kStepNames[] = {"install",     "pause",       "cancel",      "repair",         "check",
                                      "clean-cache", "speed-limit", "channel",     "folder-change",  "play",
                                      "uninstall",   "sign-out",    "damage-game", "damage-staging", "wait"};
static_assert(std::size(kStepNames) == static_cast<size_t>(Step::Count));

// The game: marks itself live while it runs, for a moment.
constexpr const char* kGameScript =
    "#!/bin/sh\n"
    "touch \"live.$$\"\n"
    "sleep 0.3\n"
    "rm -f \"live.$$\"\n";

struct Run {
  dv::testing::TempDir temp;
  std::string publicKey;
  std::unique_ptr<dv::server::UpdateServer> server;
  std::thread serving;
  std::shared_ptr<dv::launcher::LauncherApp> app;
  std::unique_ptr<dv::launcher::LocalServer> local;
  int port = 0;

  std::string folderA() const { return temp.file("game A"); }
  std::string folderB() const { return temp.file("game B"); }

  bool start() {
    dv::testing::writeFile(temp.file("source/DV Varer.exe"), kGameScript);
    dv::testing::writeFile(temp.file("source/assets.pak"), dv::testing::noise(1 << 20, 1));
    for (int i = 0; i < 3; ++i)
      dv::testing::writeFile(temp.file("source/data/part" + std::to_string(i) + ".pak"),
                             std::string(128 * 1024, static_cast<char>('a' + i)));
    auto key = dv::testing::publishFirstRelease(temp);
    if (!key) return false;
    publicKey = *key;
    dv::server::ServerOptions options;
    options.repository = temp.file("repo");
    options.quiet = true;
    server = std::make_unique<dv::server::UpdateServer>(options);
    if (!server->bind("127.0.0.1", 0)) return false;
    serving = std::thread([this] { server->serve(); });

    dv::testing::writeFile(
        temp.file("data/launcher.json"),
        R"({"autoUpdateGame":false,"autoCheck":false,"desktopShortcut":false,"startShortcut":false})");
    dv::launcher::LauncherEnvironment env;
    env.dataDir = temp.file("data");
    env.builtinServer = server->origin();
    env.builtinKey = publicKey;
    app = dv::launcher::newLauncherApp(folderA(), false, env);
    app->engine->retryDelayUnit = 5ms;
    local = std::make_unique<dv::launcher::LocalServer>(dv::launcher::buildHandler(app));
    auto bound = local->listen(0);
    if (!bound) return false;
    port = *bound;
    local->serveInBackground();
    app->checkAll();
    return true;
  }
  void stop() {
    app->cancelDownload();
    // Lets a game started by the last steps end before its folder goes.
    for (int i = 0; i < 100 && gameRuns(); ++i) std::this_thread::sleep_for(20ms);
    local->shutdown(2000ms);
    server->stop();
    serving.join();
  }
  bool gameRuns() {
    std::lock_guard lock(app->mu);
    return access(app).gameRunning;
  }

  // Every answer must come, as 200 or a 400 with its reason.
  std::string post(const std::string& path, const std::string& body = "{}") {
    httplib::Client page("127.0.0.1", port);
    page.set_read_timeout(30, 0);
    auto answer = page.Post(path, body, "application/json");
    if (!answer) return "no answer to " + path;
    if (answer->status == 200) return "";
    if (answer->status == 400) {
      auto parsed = dv::parseJson(answer->body);
      if (parsed && parsed->is_object() && !parsed->value("error", "").empty()) return "";
    }
    return path + " answered " + std::to_string(answer->status) + ": " + answer->body;
  }

  std::string perform(Step step, std::mt19937_64& random) {
    switch (step) {
      case Step::Install:
        return post("/api/install");
      case Step::Pause:
        return post("/api/pause");
      case Step::Cancel:
        return post("/api/cancel");
      case Step::Repair:
        return post("/api/repair");
      case Step::Check:
        app->checkAll();
        return "";
      case Step::CleanCache:
        return post("/api/clean-cache");
      case Step::SpeedLimit:
        return post("/api/settings", random() % 2 ? R"({"speedLimitKBps":0})" : R"({"speedLimitKBps":512})");
      case Step::Channel:
        return post("/api/settings", random() % 4 ? R"({"channel":"release"})" : R"({"channel":"beta"})");
      case Step::FolderChange: {
        dv::Json change = {{"installDir", random() % 2 ? folderA() : folderB()}};
        return post("/api/settings", change.dump());
      }
      case Step::Play:
        return post("/api/play");
      case Step::Uninstall:
        return post("/api/uninstall", random() % 2 ? R"({"keepProfile":true})" : R"({"keepProfile":false})");
      case Step::SignOut:
        return post("/api/auth/logout");
      case Step::DamageGame: {
        // The game's content, never its executable or installed state: the player's damage that
        // a check or a repair finds.
        std::string folder = random() % 2 ? folderA() : folderB();
        std::string file = folder + "/data/part" + std::to_string(random() % 3) + ".pak";
        if (fs::exists(file)) dv::testing::writeFile(file, "damaged");
        return "";
      }
      case Step::DamageStaging: {
        std::error_code ignored;
        for (const auto& folder : {folderA(), folderB()}) {
          fs::path staging = fs::path(folder) / dv::updater::kStagingFolder;
          if (!fs::is_directory(staging, ignored)) continue;
          for (const auto& entry : fs::recursive_directory_iterator(staging, ignored)) {
            if (!entry.is_regular_file(ignored)) continue;
            fs::resize_file(entry.path(), entry.file_size(ignored) / 2, ignored);
            break;
          }
        }
        return "";
      }
      case Step::Wait:
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
        return "";
      case Step::Count:
        break;
    }
    return "";
  }

  static int liveGames(const std::string& folder) {
    int live = 0;
    std::error_code ignored;
    if (!fs::is_directory(folder, ignored)) return 0;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
      // A game the uninstall stopped leaves its mark: only a live process counts.
      std::string name = entry.path().filename().string();
      if (name.starts_with("live.") && ::kill(static_cast<pid_t>(std::atoi(name.c_str() + 5)), 0) == 0) ++live;
    }
    return live;
  }

  // The page's claims against the disk, read together under the lock.
  std::set<std::string> statesSeen;

  std::vector<std::string> violations() {
    std::vector<std::string> found;
    std::lock_guard lock(app->mu);
    const auto& progress = access(app).progress;
    statesSeen.insert(std::string(dv::updater::stateText(progress.State)));
    const std::string folder = access(app).settings.InstallDir;
    if (progress.State == ProgressState::Ready && dv::launcher::installedVersionIn(folder).empty())
      found.push_back("\"ready\" without the game in " + folder);
    if (progress.State == ProgressState::Paused &&
        !fs::exists(fs::path(access(app).pausedDir.empty() ? folder : access(app).pausedDir) /
                    dv::updater::kStagingFolder))
      found.push_back("\"paused\" without its staging");
    if (access(app).gameRunning && progress.State != ProgressState::Running && !access(app).selfUpdating)
      found.push_back("the game runs but the status is " + std::string(dv::updater::stateText(progress.State)));
    if (liveGames(folderA()) + liveGames(folderB()) > 1) found.push_back("two games run at once");
    if (access(app).dlCancel && !access(app).jobDir.empty() && access(app).jobDir != folder)
      found.push_back("the folder changed under a running job");
    if (!access(app).pausedDir.empty() && access(app).pausedDir != folder)
      found.push_back("the folder changed under a pause");
    return found;
  }
};

Step pick(std::mt19937_64& random) {
  // Installs and waits are the common steps, so that downloads get going between the rest.
  static const std::vector<std::pair<Step, int>> kWeights = {
      {Step::Install, 6},    {Step::Pause, 3},      {Step::Cancel, 2},     {Step::Repair, 2},        {Step::Check, 3},
      {Step::CleanCache, 2}, {Step::SpeedLimit, 2}, {Step::Channel, 1},    {Step::FolderChange, 2},  {Step::Play, 2},
      {Step::Uninstall, 1},  {Step::SignOut, 1},    {Step::DamageGame, 2}, {Step::DamageStaging, 1}, {Step::Wait, 6}};
  int total = 0;
  for (const auto& [step, weight] : kWeights) total += weight;
  int roll = static_cast<int>(random() % static_cast<uint64_t>(total));
  for (const auto& [step, weight] : kWeights) {
    if (roll < weight) return step;
    roll -= weight;
  }
  return Step::Wait;
}

// One seed's run; the number of violations.
int runSeed(uint64_t seed, int count) {
  Run run;
  if (!run.start()) {
    std::fprintf(stderr, "random-operations: seed %llu: cannot start the server or the launcher\n",
                 static_cast<unsigned long long>(seed));
    return 1;
  }
  std::mt19937_64 random(seed);
  std::vector<std::string> sequence;
  int violations = 0;
  for (int i = 0; i < count; ++i) {
    Step step = pick(random);
    sequence.push_back(kStepNames[static_cast<size_t>(step)]);
    std::vector<std::string> found;
    if (auto answer = run.perform(step, random); !answer.empty()) found.push_back(answer);
    // A moment for the tasks the step started, then the claims.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
    for (auto& violation : run.violations()) found.push_back(std::move(violation));
    if (found.empty()) continue;
    violations += static_cast<int>(found.size());
    std::fprintf(stderr, "random-operations: seed %llu, step %d (%s):\n", static_cast<unsigned long long>(seed), i + 1,
                 sequence.back().c_str());
    for (const auto& text : found) std::fprintf(stderr, "  %s\n", text.c_str());
    std::string replay;
    for (const auto& name : sequence) replay += (replay.empty() ? "" : " ") + name;
    std::fprintf(stderr, "  sequence: %s\n", replay.c_str());
    if (violations >= 5) break;
  }
  run.stop();
  std::string seen;
  for (const auto& state : run.statesSeen) seen += (seen.empty() ? "" : ",") + state;
  std::printf("random-operations: seed %llu, %d operations, %d violations (states seen: %s)\n",
              static_cast<unsigned long long>(seed), count, violations, seen.c_str());
  std::fflush(stdout);
  return violations;
}

}  // namespace

// An exception nothing caught is a bug: the crash report it ends with is wanted, not a quiet exit.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  uint64_t seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000;
  int count = 200;
  int seeds = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    if (name == "--count") count = std::atoi(argv[i + 1]);
    if (name == "--seeds") seeds = std::atoi(argv[i + 1]);
  }
  int violations = 0;
  for (int k = 0; k < seeds; ++k) violations += runSeed(seed + static_cast<uint64_t>(k), count);
  std::printf("random-operations: seeds %llu..%llu, %d operations each, %d violations in all\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed + seeds - 1), count,
              violations);
  return violations == 0 ? 0 : 1;
}
