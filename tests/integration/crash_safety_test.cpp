// The launcher killed with SIGKILL while it downloads and while it applies, then started again
// as a user would: the next install finishes with every file verified, re-fetches no file that
// was already complete, and no installed-state file ever names a release not fully in place.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <functional>
#include <map>

#include "support/patch_frames.h"
#include "support/process.h"
#include "support/release_fixture.h"
#include "updater/delta_plan.h"
#include "updater/installed_state.h"
#include "updater/verification.h"

namespace dv::launcher {
namespace {

using namespace std::chrono_literals;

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
    options.onRequest = [this](const std::string&, const std::string& route) {
      if (route.rfind("/files/", 0) != 0) return;
      std::lock_guard lock(mutex);
      ++fetched[route];
    };
    ReleaseFixture::serveOnBuiltInPort(options);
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

  // Waits for the page to show `wanted` while `also` holds.
  static bool waitFor(httplib::Client& page, const std::string& wanted, std::chrono::seconds limit,
                      const std::function<bool()>& also = {}) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (stateOf(page) == wanted && (!also || also())) return true;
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
    auto verified =
        updater::VerifySignedManifest(testing::readFile(repo() + "/manifests/" + channel + ".json"), publicKey);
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
  if (::testing::Test::HasFatalFailure()) return;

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

TEST_F(CrashSafety, KilledWhileFetchingAPatchThenResumed) {
  using testing::incompressible;
  const std::string before = incompressible(2 << 20, 1);
  std::string after = before;
  after.insert(after.size() / 2, incompressible(512 * 1024, 2));
  testing::writeFile(gameSource() + "/DV Varer.exe", "#!/bin/sh\n");
  testing::writeFile(gameSource() + "/data/big.pak", before);
  publish("1.0.0");
  std::filesystem::copy(gameSource(), temp.file("v1"), std::filesystem::copy_options::recursive);
  installPublishedGame("1.0.0");
  testing::writeFile(gameSource() + "/data/big.pak", after);
  publish("1.0.1", "release", false, {temp.file("v1")});
  auto update = manifestOf();
  const updater::FileEntry* big = nullptr;
  for (const auto& entry : update.Files)
    if (entry.Path == "data/big.pak") big = &entry;
  ASSERT_TRUE(big && big->Patches.size() == 1);
  serveOnBuiltInPort();
  if (::testing::Test::HasFatalFailure()) return;

  // The launcher updates on its own after its first check, at the speed limit of its settings.
  const std::string settings = temp.file("home/.dvroduvudivi/launcher.json");
  testing::writeFile(settings, R"({"speedLimitKBps":64,"desktopShortcut":false,"startShortcut":false})");
  auto launcher = startLauncher();
  auto page = pageOf(*launcher);
  ASSERT_TRUE(page) << launcher->stderrText();
  ASSERT_TRUE(waitFor(*page, "downloading", 20s));
  int64_t done = 0;
  for (int i = 0; i < 1000 && (stateOf(*page, &done), done < 128 * 1024); ++i) std::this_thread::sleep_for(10ms);
  launcher->signal(SIGKILL);
  launcher->wait(5s);
  // The previous install is untouched and usable; half the patch waits in staging.
  EXPECT_TRUE(testing::readFile(installDir() + "/data/big.pak") == before);
  EXPECT_EQ(updater::ReadInstalledState(installDir())->Version, "1.0.0");
  int64_t patchBytes = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(installDir() + "/.dv_staging"))
    if (item.path().extension() == ".dvpatch") patchBytes = static_cast<int64_t>(item.file_size());
  EXPECT_GT(patchBytes, 0);
  EXPECT_LT(patchBytes, big->Patches[0].Size);

  testing::writeFile(settings, R"({"speedLimitKBps":0,"desktopShortcut":false,"startShortcut":false})");
  auto again = startLauncher();
  auto secondPage = pageOf(*again);
  ASSERT_TRUE(secondPage);
  // Until its first check starts the update, the new launcher shows the old release ready.
  auto updated = [&] {
    auto state = updater::ReadInstalledState(installDir());
    return state && state->Version == "1.0.1";
  };
  ASSERT_TRUE(waitFor(*secondPage, "ready", 60s, updated)) << stateOf(*secondPage);
  EXPECT_TRUE(testing::readFile(installDir() + "/data/big.pak") == after);
  expectStateConsistent(update);
  std::lock_guard lock(mutex);
  EXPECT_EQ(fetched[big->URL], 0) << "the whole file was fetched instead of the patch";
  EXPECT_EQ(fetched[big->Patches[0].URL], 2);  // once per run: the second one resumed
  again->signal(SIGKILL);
  again->wait(5s);
}

#ifndef _WIN32  // a forked child stands in for the killed launcher
TEST_F(CrashSafety, KilledWhileApplyingAnUpdate) {
  testing::writeFile(gameSource() + "/DV Varer.exe", "#!/bin/sh\n");
  for (int i = 0; i < 5; ++i)
    testing::writeFile(gameSource() + "/data/" + std::to_string(i) + ".pak", "v1-" + std::to_string(i));
  publish("1.0.0");
  installPublishedGame("1.0.0");
  for (int i = 0; i < 5; ++i)
    testing::writeFile(gameSource() + "/data/" + std::to_string(i) + ".pak", "v2-" + std::to_string(i));
  publish("1.1.0");
  auto update = manifestOf();
  ASSERT_EQ(update.Version, "1.1.0");
  // Every file of the update waits complete in staging, as after its downloads.
  for (const auto& entry : update.Files)
    if (entry.Path != "DV Varer.exe")
      testing::writeFile(installDir() + "/.dv_staging/" + entry.Path + ".dvpart",
                         testing::readFile(gameSource() + "/" + entry.Path));

  // A child process moves two files into place and dies there, as a killed launcher would.
  pid_t child = ::fork();
  if (child == 0) {
    updater::Engine engine;
    engine.HTTPClient = std::make_shared<platform::HttpClient>();
    engine.afterMove = [](size_t moved) {
      if (moved == 2) ::_exit(9);
    };
    (void)engine.InstallOrUpdate(Context(), "http://127.0.0.1:1", installDir(), "", update, nullptr);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the move was not interrupted";
  // Half moved: neither release is fully in place, so no state file may name one.
  EXPECT_FALSE(updater::ReadInstalledState(installDir())) << "a state file names a release not in place";

  // The next run finishes from staging without a single request (the server is unreachable).
  updater::Engine engine;
  engine.HTTPClient = std::make_shared<platform::HttpClient>();
  auto [plan, result] = engine.InstallOrUpdate(Context(), "http://127.0.0.1:1", installDir(), "", update, nullptr);
  ASSERT_TRUE(result) << result.error().message();
  expectStateConsistent(update);
  EXPECT_EQ(updater::ReadInstalledState(installDir())->Version, "1.1.0");
  EXPECT_FALSE(std::filesystem::exists(installDir() + "/.dv_staging"));
}
#endif

}  // namespace
}  // namespace dv::launcher
