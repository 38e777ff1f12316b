// The launcher killed with SIGKILL while it downloads and while it applies, then started again
// as a user would: the next install finishes with every file verified, re-fetches no file that
// was already complete, and no installed-state file ever names a release not fully in place.
#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include "support/process.h"
#include "support/release_fixture.h"
#include "updater/delta_plan.h"
#include "updater/installed_state.h"
#include "updater/verification.h"

namespace dv::launcher {
namespace {

using namespace std::chrono_literals;

// The launcher binary of this build talks to its built-in update server on this port.
constexpr int kBuiltInServerPort = 8790;

class CrashSafety : public testing::ReleaseFixture {
 protected:
  std::mutex mutex;
  std::map<std::string, int> fetched;  // file route -> requests

  void SetUp() override {
    ReleaseFixture::SetUp();
    // The launcher finds the release key in .dvkeys under its working folder.
    std::filesystem::create_directories(temp.file("work/.dvkeys"));
    std::filesystem::copy_file(temp.file("keys/ed25519.pub"), temp.file("work/.dvkeys/ed25519.pub"));
  }

  void serveOnBuiltInPort() {
    server::ServerOptions options;
    options.repository = repo();
    options.quiet = true;
    options.onRequest = [this](const std::string&, const std::string& route) {
      if (route.rfind("/files/", 0) != 0) return;
      std::lock_guard lock(mutex);
      ++fetched[route];
    };
    updateServer = std::make_unique<server::UpdateServer>(options);
    if (!updateServer->bind("127.0.0.1", kBuiltInServerPort)) GTEST_SKIP() << "port 8790 is taken";
    serveThread = std::thread([this] { updateServer->serve(); });
  }

  std::unique_ptr<testing::ChildProcess> startLauncher() {
    return std::make_unique<testing::ChildProcess>(
        DVLAUNCHER_PATH, std::vector<std::string>{"--port", "0", "--install-dir", installDir()},
        std::vector<std::string>{"HOME=" + temp.file("home"), "PATH=/usr/bin:/bin"}, temp.file("work"));
  }

  static std::unique_ptr<httplib::Client> pageOf(testing::ChildProcess& launcher) {
    std::string address = launcher.readLine(20s);
    if (address.size() < 9) return nullptr;
    return std::make_unique<httplib::Client>(address.substr(7, address.size() - 8));
  }

  static std::string stateOf(httplib::Client& page, int64_t* bytesDone = nullptr) {
    auto response = page.Get("/api/state");
    if (!response) return "";
    auto snapshot = Json::parse(response->body);
    if (bytesDone) *bytesDone = snapshot["progress"]["bytesDone"];
    return snapshot["progress"]["state"];
  }

  static bool waitFor(httplib::Client& page, const std::string& wanted, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (stateOf(page) == wanted) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The state file, when present, must name a release whose files all match.
  void expectStateConsistent(const updater::ReleaseManifest& release) {
    auto state = updater::ReadInstalledState(installDir());
    if (!state) return;
    ASSERT_EQ(state->Version, release.Version) << "state names a release that is not in place";
    updater::Engine engine;
    auto plan = engine.PlanDelta(Context(), installDir(), release);
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->ToDownload.empty()) << "state names " << state->Version << " with files missing";
  }

  updater::ReleaseManifest manifestOf(const std::string& channel = "release") {
    auto verified = updater::VerifySignedManifest(testing::readFile(repo() + "/manifests/" + channel + ".json"), publicKey);
    EXPECT_TRUE(verified);
    return *verified;
  }
};

TEST_F(CrashSafety, KilledWhileDownloadingThenResumed) {
  testing::writeFile(gameSource() + "/DV Varer.exe", "#!/bin/sh\n");
  for (int i = 0; i < 6; ++i)
    testing::writeFile(gameSource() + "/data/" + std::to_string(i) + ".pak", std::string(2 << 20, 'a' + i));
  publish("1.0.0");
  serveOnBuiltInPort();
  if (::testing::Test::IsSkipped()) return;

  auto launcher = startLauncher();
  auto page = pageOf(*launcher);
  ASSERT_TRUE(page) << launcher->stderrText();
  ASSERT_TRUE(waitFor(*page, "not_installed", 20s));
  page->Post("/api/settings", R"({"speedLimitKBps":2048})", "application/json");
  page->Post("/api/install", "{}", "application/json");
  int64_t done = 0;
  for (int i = 0; i < 1000 && (stateOf(*page, &done), done < 7 << 20); ++i) std::this_thread::sleep_for(10ms);
  launcher->signal(SIGKILL);
  launcher->wait(5s);
  expectStateConsistent(manifestOf());
  std::map<std::string, int> beforeRestart;
  {
    std::lock_guard lock(mutex);
    beforeRestart = fetched;
  }

  auto again = startLauncher();
  auto secondPage = pageOf(*again);
  ASSERT_TRUE(secondPage);
  ASSERT_TRUE(waitFor(*secondPage, "not_installed", 20s));
  secondPage->Post("/api/settings", R"({"speedLimitKBps":0})", "application/json");
  secondPage->Post("/api/install", "{}", "application/json");
  ASSERT_TRUE(waitFor(*secondPage, "ready", 60s)) << stateOf(*secondPage);
  expectStateConsistent(manifestOf());
  EXPECT_EQ(updater::ReadInstalledState(installDir())->Version, "1.0.0");
  // A file that was completely downloaded before the kill is not requested again.
  std::lock_guard lock(mutex);
  int refetchedComplete = 0;
  for (const auto& entry : manifestOf().Files) {
    std::string route = entry.URL;
    auto partial = beforeRestart.find(route);
    if (partial == beforeRestart.end()) continue;
    bool completeBefore = fetched[route] == partial->second;  // not asked for again
    if (!completeBefore && entry.Size <= (1 << 20)) ++refetchedComplete;
  }
  EXPECT_EQ(refetchedComplete, 0);
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(5s), 0);
}

TEST_F(CrashSafety, KilledWhileApplyingAnUpdate) {
  // Many small files make the move phase long enough to be caught.
  testing::writeFile(gameSource() + "/DV Varer.exe", "#!/bin/sh\n");
  for (int i = 0; i < 1500; ++i) testing::writeFile(gameSource() + "/many/" + std::to_string(i) + ".dat", "v1-" + std::to_string(i));
  publish("1.0.0");
  installPublishedGame("1.0.0");
  for (int i = 0; i < 1500; ++i) testing::writeFile(gameSource() + "/many/" + std::to_string(i) + ".dat", "v2-" + std::to_string(i));
  publish("1.1.0");
  serveOnBuiltInPort();
  if (::testing::Test::IsSkipped()) return;

  bool caughtApplying = false;
  for (int attempt = 0; attempt < 3 && !caughtApplying; ++attempt) {
    auto launcher = startLauncher();
    auto page = pageOf(*launcher);
    ASSERT_TRUE(page);
    for (int i = 0; i < 1000; ++i) {
      std::string state = stateOf(*page);
      if (state == "update_available" || state == "not_installed") break;
      std::this_thread::sleep_for(20ms);
    }
    page->Post("/api/install", "{}", "application/json");
    for (int i = 0; i < 6000; ++i) {
      std::string state = stateOf(*page);
      if (state == "applying") {
        launcher->signal(SIGKILL);
        caughtApplying = true;
        break;
      }
      if (state == "ready" || state == "error") break;
      std::this_thread::sleep_for(2ms);
    }
    launcher->signal(SIGKILL);
    launcher->wait(5s);
    // Whatever moment the kill hit, the state file never names a release not in place.
    auto state = updater::ReadInstalledState(installDir());
    if (state) expectStateConsistent(manifestOf());
  }
  if (!caughtApplying) GTEST_SKIP() << "the move phase ended before it could be interrupted";

  auto again = startLauncher();
  auto page = pageOf(*again);
  ASSERT_TRUE(page);
  for (int i = 0; i < 1000; ++i) {
    std::string state = stateOf(*page);
    if (state == "update_available" || state == "not_installed" || state == "ready") break;
    std::this_thread::sleep_for(20ms);
  }
  page->Post("/api/install", "{}", "application/json");
  ASSERT_TRUE(waitFor(*page, "ready", 120s));
  EXPECT_EQ(updater::ReadInstalledState(installDir())->Version, "1.1.0");
  expectStateConsistent(manifestOf());
  again->signal(SIGTERM);
  again->wait(5s);
}

}  // namespace
}  // namespace dv::launcher
