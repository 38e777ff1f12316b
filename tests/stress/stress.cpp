// Stress run for ThreadSanitizer: a real launcher and a real update server on 127.0.0.1, with
// the page polling every 350 ms while checks, installs, pauses, cancels, repairs and settings
// changes arrive in a loop. Afterwards a quiet install must end in "ready" with every file in
// place: no deadlock and no status left behind by the churn.
//   dv_stress [seconds, default 60]
// Exit 0 when every request was answered and the end state is right; TSan reports make the
// process fail on their own (scripts/stress sets halt_on_error).
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "launcher/app.h"
#include "launcher/local_api.h"
#include "release_tool.h"
#include "support/first_release.h"
#include "support/temp_dir.h"
#include "support/test_support.h"
#include "update_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::set<std::string> kStates = {"idle",          "checking",    "not_installed", "update_available", "ready",
                                       "verifying",     "downloading", "applying",      "paused",           "error",
                                       "auth_required", "running",     "self_updating"};

std::atomic<int> failures{0};
std::atomic<int> jobsStarted{0};
std::mutex seenMutex;
std::set<std::string> statesSeen;

void failure(const std::string& what) {
  if (++failures <= 20) std::fprintf(stderr, "stress: %s\n", what.c_str());
}

// Calls `step` every `interval` until `until`; every answer must arrive and be JSON.
void loop(int port, Clock::time_point until, std::chrono::milliseconds interval,
          const std::function<httplib::Result(httplib::Client&, int)>& step) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(15, 0);
  for (int round = 0; Clock::now() < until; ++round) {
    auto result = step(client, round);
    if (!result) {
      failure("no answer: " + httplib::to_string(result.error()));
    } else if (result->status != 200 && result->status != 400) {
      failure("status " + std::to_string(result->status) + ": " + result->body);
    } else {
      if (!dv::parseJson(result->body)) failure("not JSON: " + result->body.substr(0, 80));
    }
    std::this_thread::sleep_for(interval);
  }
}

httplib::Result countedJob(httplib::Result result) {
  if (result && result->status == 200) ++jobsStarted;
  return result;
}

std::string stateOf(httplib::Client& client) {
  auto result = client.Get("/api/state");
  if (!result || result->status != 200) return "";
  return dv::Json::parse(result->body)["progress"]["state"].get<std::string>();
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  dv::testing::TempDir temp;

  // A release of a few small files, served by the reference server.
  for (int i = 0; i < 6; ++i)
    dv::testing::writeFile(temp.file("source/data/part" + std::to_string(i) + ".pak"), std::string(96 * 1024, 'a' + i));
  dv::testing::writeFile(temp.file("source/DV Varer.exe"), "#!/bin/sh\n");
  auto publicKey = dv::testing::publishFirstRelease(temp);
  if (!publicKey) {
    std::fprintf(stderr, "stress: cannot publish the release\n");
    return 1;
  }
  dv::server::ServerOptions serverOptions;
  serverOptions.repository = temp.file("repo");
  serverOptions.quiet = true;
  dv::server::UpdateServer updateServer(serverOptions);
  if (!updateServer.bind("127.0.0.1", 0)) return 1;
  std::thread serving([&] { updateServer.serve(); });

  dv::testing::writeFile(temp.file("data/launcher.json"),
                         R"({"autoUpdateGame":false,"desktopShortcut":false,"startShortcut":false})");
  dv::launcher::LauncherEnvironment env;
  env.dataDir = temp.file("data");
  env.builtinServer = updateServer.origin();
  env.builtinKey = *publicKey;
  auto app = dv::launcher::newLauncherApp(temp.file("game"), false, env);
  app->engine->retryDelayUnit = 5ms;
  dv::launcher::LocalServer local(dv::launcher::buildHandler(app));
  auto port = local.listen(0);
  if (!port) return 1;
  local.serveInBackground();

  auto until = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<int> polls{0};
  std::vector<std::thread> workers;
  // The page.
  workers.emplace_back([&] {
    loop(*port, until, 350ms, [&](httplib::Client& client, int) {
      auto result = client.Get("/api/state");
      if (result && result->status == 200) {
        ++polls;
        auto state = dv::Json::parse(result->body)["progress"]["state"].get<std::string>();
        if (!kStates.contains(state)) failure("unknown state " + state);
        std::lock_guard lock(seenMutex);
        statesSeen.insert(state);
      }
      return result;
    });
  });
  workers.emplace_back([&] {
    loop(*port, until, 5ms,
         [](httplib::Client& client, int) { return client.Post("/api/check", "", "application/json"); });
  });
  workers.emplace_back([&] {
    loop(*port, until, 40ms, [](httplib::Client& client, int round) {
      switch (round % 6) {
        case 0:
        case 2:
          return countedJob(client.Post("/api/install", "", "application/json"));
        case 1:
          return client.Post("/api/pause", "", "application/json");
        case 3:
          return client.Post("/api/cancel", "", "application/json");
        case 4:
          return countedJob(client.Post("/api/repair", "", "application/json"));
        default:
          return client.Post("/api/clean-cache", "", "application/json");
      }
    });
  });
  workers.emplace_back([&] {
    loop(*port, until, 25ms, [](httplib::Client& client, int round) {
      // Never unlimited: a limit that changes starts its own window, so a release this small
      // would be fetched between two polls of the page and the churn would never see a job.
      std::string body = "{\"speedLimitKBps\":" + std::to_string(32 + 64 * (round % 7)) +
                         ",\"autoCheck\":" + (round % 2 ? "true" : "false") + "}";
      return client.Post("/api/settings", body, "application/json");
    });
  });
  for (auto& worker : workers) worker.join();

  // Quiet: the checks started last finish, then one install must complete.
  httplib::Client client("127.0.0.1", *port);
  client.set_read_timeout(15, 0);
  client.Post("/api/settings", R"({"speedLimitKBps":0})", "application/json");
  client.Post("/api/cancel", "", "application/json");
  std::string state;
  auto settle = Clock::now() + 60s;
  while (Clock::now() < settle) {
    state = stateOf(client);
    if (state != "checking" && state != "verifying" && state != "downloading" && state != "applying") break;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(500ms);
  client.Post("/api/check", "", "application/json");
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    state = stateOf(client);
    if (state == "not_installed" || state == "update_available" || state == "ready") break;
  }
  if (state != "ready") {
    auto started = client.Post("/api/install", "", "application/json");
    if (!started || started->status != 200) failure("the quiet install was refused: " + (started ? started->body : ""));
    for (auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
      state = stateOf(client);
      if (state == "ready" || state == "error") break;
    }
  }
  if (state != "ready") failure("the quiet install ended in \"" + state + "\"");
  for (int i = 0; i < 6; ++i) {
    std::string want(96 * 1024, 'a' + i);
    if (dv::testing::readFile(temp.file("game/data/part" + std::to_string(i) + ".pak")) != want)
      failure("part" + std::to_string(i) + ".pak is not the release's");
  }
  // The churn must have reached the job's states, or it tested nothing.
  std::string seen;
  {
    std::lock_guard lock(seenMutex);
    if (jobsStarted == 0 || (!statesSeen.contains("downloading") && !statesSeen.contains("paused")))
      failure("the churn never got a job going");
    for (const auto& name : statesSeen) seen += " " + name;
  }

  std::printf("stress: %d s, %d polls answered, %d jobs started, states seen:%s; %d failures\n", seconds, polls.load(),
              jobsStarted.load(), seen.c_str(), failures.load());
  std::fflush(stdout);
  local.shutdown(2000ms);
  updateServer.stop();
  serving.join();
  // Detached check tasks may still hold the application; the process ends like the launcher's.
  std::_Exit(failures.load() == 0 ? 0 : 1);
}
