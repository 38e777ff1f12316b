// Two actions that meet: the first runs against the real update server (a download slowed by
// the speed limit, a pause, the game, the self-update), the second is asked for through the
// page's routes. Each case checks the answer, the status and the disk: nothing the page still
// claims is lost, no "ready" without the game, at most one game.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "launcher/local_api.h"
#include "release_tool.h"
#include "support/app_access.h"
#include "support/release_fixture.h"
#include "updater/installed_state.h"

namespace dv::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::writeFile;
using updater::ProgressState;

// 3 MiB, which takes about 24 s at the 128 KB/s of kSlow. The tests raise the limit before waiting
// for such a download to finish.
constexpr size_t kAssetsSize = 3 << 20;
// Slow enough that the download is still going when the second action comes.
constexpr const char* kSlow = R"({"speedLimitKBps":128})";

// Holds a published release 1.0.0 and a launcher on top of it. SetUp leaves the launcher closed: a
// test calls open() itself, so it can first change the release or the settings file. Actions of
// the page go through post(), while progress(), jobRuns() and gameRuns() read the app directly.
class OperationsMeet : public testing::ReleaseFixture {
 protected:
  std::shared_ptr<LauncherApp> app;
  std::unique_ptr<LocalServer> local;

  void SetUp() override {
    ReleaseFixture::SetUp();
    // The game is a shell script that runs for as long as a file named hold exists in its working
    // folder. A test writes that file to keep the game open and removes it to end it; without it
    // the game ends at once.
    writeFile(gameSource() + "/DV Varer.exe", "#!/bin/sh\nwhile [ -e hold ]; do sleep 0.05; done\n");
    // The seed decides the bytes, so the same size with another seed makes a release with
    // different content. The sources must be complete before publish().
    writeFile(gameSource() + "/assets.pak", testing::noise(kAssetsSize, 7));
    publish("1.0.0");
    startServer();
    // Automatic updates and checks are off, so a job starts only when a test asks for it. The file
    // has to be there before open(), which creates the app on this data folder.
    writeFile(temp.file("data/launcher.json"),
              R"({"autoUpdateGame":false,"autoCheck":false,"desktopShortcut":false,"startShortcut":false})");
  }
  void TearDown() override {
    // A test may end before open() has made an app. The job is cancelled first, while the release
    // files and the server it uses are still there.
    if (app) {
      app->cancelDownload();
      std::lock_guard lock(app->mu);
      access(app).gameRunning = false;
    }
    if (local) local->shutdown(2000ms);
    ReleaseFixture::TearDown();
  }

  void open(bool uninstallMode = false) {
    // Some tests open the launcher more than once. The old server stops before its app is
    // replaced, and the new app starts from the same data folder, so saved settings carry over.
    if (local) local->shutdown(2000ms);
    LauncherEnvironment env;
    env.dataDir = temp.file("data");
    env.builtinServer = origin;
    env.builtinKey = publicKey;
    app = newLauncherApp(installDir(), uninstallMode, env);
    // Self-update is pointed at a file of the fixture instead of the running test program.
    access(app).selfUpdateExecutable = selfExecutable();
    // Records the exit code instead of ending the test process. The lambda holds its own copy of
    // exitStatus, so it does not depend on the fixture object.
    access(app).exitProcess = [status = exitStatus](int code) { status->store(code); };
    local = std::make_unique<LocalServer>(buildHandler(app));
    ASSERT_TRUE(local->listen(0));
    local->serveInBackground();
  }

  std::pair<int, std::string> post(const std::string& path, const std::string& body = "{}") {
    httplib::Client page("127.0.0.1", local->port());
    // Some routes answer only after they have stopped a job or removed files, so the page is given
    // 30 s of patience.
    page.set_read_timeout(30, 0);
    auto answer = page.Post(path, body, "application/json");
    // No answer turns into status 0, which matches no expected status, so the caller's check fails
    // instead of reading an empty result.
    if (!answer) return {0, ""};
    return {answer->status, answer->body};
  }
  static std::string errorOf(const std::string& body) { return Json::parse(body).value("error", ""); }

  updater::Progress progress() { return progressOf(*app); }
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms))
      if (done()) return true;
    // Asks once more after the limit, so a condition that came true during the last sleep still
    // counts.
    return done();
  }
  bool gameRuns() {
    std::lock_guard lock(app->mu);
    return access(app).gameRunning;
  }
  bool jobRuns() {
    std::lock_guard lock(app->mu);
    // A job counts as running for as long as the app holds its cancel handle.
    return static_cast<bool>(access(app).dlCancel);
  }
  bool staging(const std::string& folder) { return fs::exists(folder + "/.dv_staging"); }
  int64_t stagedBytes(const std::string& folder) {
    int64_t total = 0;
    // No staging folder counts as zero bytes; iterating over a missing folder would throw.
    if (!staging(folder)) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder + "/.dv_staging"))
      if (entry.is_regular_file()) total += static_cast<int64_t>(entry.file_size());
    return total;
  }

  // A slow download that has staged some bytes.
  void startSlowDownload() {
    // The limit is set before the install starts, or the download could be over before the second
    // action comes.
    ASSERT_EQ(post("/api/settings", kSlow).first, 200);
    app->checkAll();
    ASSERT_EQ(post("/api/install").first, 200);
    // Waits for the state and for bytes on disk together: the state alone may come before anything
    // is staged, and the tests need staged bytes that could be lost.
    ASSERT_TRUE(waitFor([&] {
      return progress().State == ProgressState::Downloading && stagedBytes(installDir()) > 0;
    })) << ::testing::PrintToString(progress().State);
  }
  void pauseSlowDownload() {
    startSlowDownload();
    ASSERT_EQ(post("/api/pause").first, 200);
    // The state is read only after the job has gone, since the pause request can be answered while
    // the job is still winding down.
    ASSERT_TRUE(waitFor([&] { return !jobRuns(); }));
    ASSERT_EQ(progress().State, ProgressState::Paused);
  }
  void installNow() {
    app->checkAll();
    ASSERT_EQ(post("/api/install").first, 200);
    ASSERT_TRUE(waitFor([&] { return !jobRuns(); }, 60s));
    ASSERT_EQ(progress().State, ProgressState::Ready) << progress().Error;
  }
  // What the page claims holds on the disk: "ready" names an install in the chosen folder,
  // "paused" has its staging, and no job's bytes vanished under a running job.
  void expectPageMatchesDisk() {
    auto now = progress();
    std::string folder;
    {
      std::lock_guard lock(app->mu);
      // Takes the folder from the settings, not from installDir(), so a wrongly changed folder
      // would be found out here. States other than Ready and Paused are not checked.
      folder = access(app).settings.InstallDir;
    }
    if (now.State == ProgressState::Ready) {
      EXPECT_FALSE(installedVersionIn(folder).empty()) << "ready without the game in " << folder;
    }
    if (now.State == ProgressState::Paused) {
      EXPECT_TRUE(staging(folder)) << "paused without its staged bytes";
    }
  }
};

TEST_F(OperationsMeet, UninstallDuringADownloadStopsTheJobFirst) {
  open();
  startSlowDownload();
  auto [status, body] = post("/api/uninstall", R"({"keepProfile":false})");
  EXPECT_EQ(status, 200) << body;
  EXPECT_FALSE(jobRuns()) << "the job goes on after the uninstall";
  EXPECT_FALSE(staging(installDir()));
  // Leaves a job that was not really stopped enough time to write its next bytes, which would
  // bring the staging folder back.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(staging(installDir())) << "the stopped job wrote again";
  EXPECT_EQ(progress().State, ProgressState::NotInstalled);
  EXPECT_TRUE(progress().Error.empty()) << progress().Error;
}

TEST_F(OperationsMeet, CleanCacheKeepsTheStagingOfAJobOrAPausedDownload) {
  struct Case {
    const char* name;
    bool paused;
  } cases[] = {{"a running download", false}, {"a paused download", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new app, and the folder is emptied at the end of the round, so the second
    // download starts from nothing.
    open();
    if (c.paused)
      pauseSlowDownload();
    else
      startSlowDownload();
    writeFile(installDir() + "/cache/shaders.bin", "cache");
    const int64_t before = stagedBytes(installDir());
    ASSERT_EQ(post("/api/clean-cache").first, 200);
    EXPECT_FALSE(fs::exists(installDir() + "/cache")) << "the cache folder is still cleaned";
    // At least as many bytes, not the same number: a running job goes on adding to them.
    EXPECT_GE(stagedBytes(installDir()), before);
    if (c.paused) {
      EXPECT_EQ(progress().State, ProgressState::Paused);
      // Continuing resumes from the kept bytes.
      ASSERT_EQ(post("/api/settings", R"({"speedLimitKBps":0})").first, 200);
      ASSERT_EQ(post("/api/install").first, 200);
      // The first count the continued job reports must already include the kept bytes; a download
      // from the start would begin at 0.
      EXPECT_GT(firstBytesDoneOf(*app), 0);
      ASSERT_TRUE(waitFor([&] { return !jobRuns(); }, 60s));
      EXPECT_EQ(progress().State, ProgressState::Ready) << progress().Error;
      EXPECT_EQ(testing::readFile(installDir() + "/assets.pak"), testing::noise(kAssetsSize, 7));
    } else {
      EXPECT_TRUE(jobRuns());
      EXPECT_EQ(progress().State, ProgressState::Downloading);
    }
    // Cancelled before the folder is removed, so that no job writes into it meanwhile.
    app->cancelDownload();
    fs::remove_all(installDir());
  }
}

TEST_F(OperationsMeet, TheInstallFolderStaysWhileAJobOrAPausedDownloadHoldsIt) {
  struct Case {
    const char* name;
    bool paused;
    const char* reason;
  } cases[] = {
      {"a running download", false,
       "нельзя сменить папку установки во время загрузки: дождитесь её окончания или отмените её"},
      {"a paused download", true,
       "нельзя сменить папку установки, пока загрузка приостановлена: продолжите или отмените её"},
  };
  const std::string other = temp.file("other folder");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    if (c.paused)
      pauseSlowDownload();
    else
      startSlowDownload();
    std::string channel;
    {
      std::lock_guard lock(app->mu);
      channel = access(app).settings.Channel;
    }
    // The speed and the channel are valid and differ from the current ones (128 and the channel
    // just read), so applying part of the request would show in the settings.
    Json change = {{"installDir", other}, {"speedLimitKBps", 64}, {"channel", channel == "beta" ? "release" : "beta"}};
    auto [status, body] = post("/api/settings", change.dump());
    EXPECT_EQ(status, 400);
    EXPECT_EQ(errorOf(body), c.reason);
    {
      std::lock_guard lock(app->mu);
      EXPECT_EQ(access(app).settings.InstallDir, installDir());
      EXPECT_NE(access(app).settings.SpeedLimitKBps, 64) << "a refused request changes no setting";
      EXPECT_EQ(access(app).settings.Channel, channel) << "a refused request changes no setting";
    }
    // Cancel removes the staging of the job's folder.
    ASSERT_EQ(post("/api/cancel").first, 200);
    EXPECT_FALSE(staging(installDir()));
    // The refused folder must not have been created either.
    EXPECT_FALSE(fs::exists(other));
    expectPageMatchesDisk();
  }
}

TEST_F(OperationsMeet, SelfUpdateAndPlayAreRefusedBesideWhatTheyWouldBreak) {
  open();
  installNow();
  {
    std::lock_guard lock(app->mu);
    // Offers a newer launcher, so a refusal below has to come from what is going on and not from a
    // lack of updates.
    access(app).launcherUpdate = std::make_shared<const updater::LauncherRelease>(
        updater::LauncherRelease{.Version = "99.0.0", .URL = "/launcher/x.exe"});
  }
  // The game runs: the launcher must not replace itself under it.
  writeFile(installDir() + "/hold", "");
  ASSERT_EQ(post("/api/play").first, 200);
  ASSERT_TRUE(waitFor([&] { return progress().State == ProgressState::Running; }));
  auto [status, body] = post("/api/self-update");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(errorOf(body), "сначала закройте игру");
  EXPECT_EQ(progress().State, ProgressState::Running);
  // The fallback is true, so a missing key fails the check as well.
  EXPECT_FALSE(Json::parse(post("/api/state").second).value("selfUpdateAllowed", true));
  EXPECT_EQ(post("/api/play").first, 400) << "a second copy of the game";
  fs::remove(installDir() + "/hold");
  ASSERT_TRUE(waitFor([&] { return progress().State == ProgressState::Ready; }));

  // A job runs: its reason.
  fs::remove(installDir() + "/assets.pak");
  // The file removed above gives the job something to fetch; with the install complete there would
  // be no download to stand in the way.
  startSlowDownload();
  std::tie(status, body) = post("/api/self-update");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(errorOf(body), "установка уже выполняется");
  app->cancelDownload();

  // The launcher updates itself: no game starts.
  {
    std::lock_guard lock(app->mu);
    // Sets the flag directly, so the refusal can be checked without running a real self-update.
    access(app).selfUpdating = true;
  }
  std::tie(status, body) = post("/api/play");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(errorOf(body), "лаунчер обновляется — дождитесь его перезапуска");
  std::lock_guard lock(app->mu);
  access(app).selfUpdating = false;
}

TEST_F(OperationsMeet, ACheckDuringAPauseKeepsThePauseAndNamesANewerRelease) {
  open();
  pauseSlowDownload();
  // Kept for comparison: a check may not reset the byte counts the page shows during the pause.
  const auto paused = progress();
  app->checkAll();
  auto after = progress();
  EXPECT_EQ(after.State, ProgressState::Paused);
  EXPECT_EQ(after.BytesDone, paused.BytesDone);
  EXPECT_EQ(after.BytesTotal, paused.BytesTotal);
  EXPECT_TRUE(staging(installDir()));

  // Same size but seed 8, so the two releases can be told apart by content alone.
  writeFile(gameSource() + "/assets.pak", testing::noise(kAssetsSize, 8));
  publish("1.0.1");
  app->checkAll();
  after = progress();
  EXPECT_EQ(after.State, ProgressState::Paused);
  // The state stays Paused; the newer version is announced in the phase text.
  EXPECT_NE(after.Phase.find("1.0.1"), std::string::npos) << after.Phase;
  // Continuing fetches the newer release.
  ASSERT_EQ(post("/api/settings", R"({"speedLimitKBps":0})").first, 200);
  ASSERT_EQ(post("/api/install").first, 200);
  ASSERT_TRUE(waitFor([&] { return !jobRuns(); }, 60s));
  EXPECT_EQ(progress().State, ProgressState::Ready) << progress().Error;
  // Continuing must end at 1.0.1, not at the 1.0.0 that was being fetched at the pause. The
  // content check after it shows that no old bytes were mixed in.
  EXPECT_EQ(updater::ReadInstalledState(installDir())->Version, "1.0.1");
  EXPECT_EQ(testing::readFile(installDir() + "/assets.pak"), testing::noise(kAssetsSize, 8));

  // Staged bytes removed behind the launcher's back end the pause at the next check.
  fs::remove(installDir() + "/assets.pak");
  pauseSlowDownload();
  // Nothing is left to continue from, so Paused would now be a false claim.
  fs::remove_all(installDir() + "/.dv_staging");
  app->checkAll();
  EXPECT_NE(progress().State, ProgressState::Paused);
  expectPageMatchesDisk();
}

TEST_F(OperationsMeet, AManifestFailureLeavesTheInstalledGamePlayable) {
  open();
  installNow();
  // No beta is published: the manifest answers 404.
  ASSERT_EQ(post("/api/settings", R"({"channel":"beta"})").first, 200);
  app->checkAll();
  // The failed check shows up in Phase and Error, while State still lets the player start the
  // game.
  auto now = progress();
  EXPECT_EQ(now.State, ProgressState::Ready);
  EXPECT_EQ(now.Phase, "Ошибка проверки обновлений");
  EXPECT_FALSE(now.Error.empty());
  auto [status, body] = post("/api/play");
  EXPECT_EQ(status, 200) << body;
  // There is no hold file, so the game ends at once; the wait covers the short time it runs.
  ASSERT_TRUE(waitFor([&] { return progress().State == ProgressState::Ready && !gameRuns(); }));
}

TEST_F(OperationsMeet, UninstallModeStartsNoAutomaticUpdate) {
  // The installed game has an update, and a newer launcher is published.
  open();
  installNow();
  // The first launcher is closed before the new releases and settings are written, so it cannot
  // act on them.
  local->shutdown(2000ms);
  local.reset();
  std::string build = temp.file("launcher-build/DV Raro Daruri.exe");
  fs::create_directories(fs::path(build).parent_path());
  fs::copy_file(DV_TEST_NEW_LAUNCHER_PATH, build, fs::copy_options::overwrite_existing);
  release::LauncherOptions launcher;
  launcher.keyFile = keyFile();
  launcher.repo = repo();
  launcher.executable = build;
  launcher.version = "99.0.0";
  ASSERT_TRUE(release::signLauncher(launcher));
  writeFile(gameSource() + "/assets.pak", testing::noise(kAssetsSize, 9));
  publish("1.0.1", "release", true);
  // Turns the automatic actions on for the next open(). With a newer game and a newer launcher
  // published, uninstall mode is what has to hold both updates back.
  writeFile(temp.file("data/launcher.json"), R"({"autoUpdateGame":true,"autoCheck":true})");
  writeFile(selfExecutable(), "the launcher that runs now");

  open(true);
  app->checkAll();
  // Gives an update that was wrongly started half a second to show itself in the checks below.
  std::this_thread::sleep_for(500ms);
  auto now = progress();
  EXPECT_EQ(now.State, ProgressState::UpdateAvailable) << now.Phase;
  EXPECT_EQ(now.LauncherUpdate, "99.0.0");
  EXPECT_FALSE(jobRuns());
  // exitStatus stays -1 until exitProcess is called, so any other value would mean that the
  // launcher tried to exit.
  EXPECT_EQ(exitStatus->load(), -1) << "the launcher updated itself in uninstall mode";
  EXPECT_EQ(testing::readFile(selfExecutable()), "the launcher that runs now");
  std::lock_guard lock(app->mu);
  EXPECT_TRUE(access(app).uninstallMode);
}

TEST_F(OperationsMeet, AnUninstallBesideACheckLeavesNoRecordOfTheGame) {
  // A big file to hash keeps the check on the disk while the uninstall comes.
  writeFile(gameSource() + "/big.pak", testing::noise(48 << 20, 3));
  publish("1.0.0");
  open();
  installNow();
  // Without the verification record the next check has to hash the files again, which keeps it
  // busy with the 48 MiB file.
  fs::remove(installDir() + "/.dv_verified.json");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) installNow();
    fs::remove(installDir() + "/.dv_verified.json");
    std::thread check([&] { app->checkAll(); });
    // The rounds wait 0, 30 and 60 ms, so the uninstall meets the check at different points of its
    // work.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 * round));
    auto [status, body] = post("/api/uninstall", R"({"keepProfile":true})");
    // Joined before the files are looked at, so what the check itself writes has been written by
    // then.
    check.join();
    EXPECT_EQ(status, 200) << body;
    std::this_thread::sleep_for(200ms);  // a verification the check asked for would write now
    EXPECT_FALSE(fs::exists(installDir() + "/.dv_verified.json"));
    EXPECT_FALSE(fs::exists(installDir() + "/.dv_installed.json"));
    EXPECT_NE(progress().State, ProgressState::Ready);
    expectPageMatchesDisk();
  }
}

TEST_F(OperationsMeet, TwoLaunchersNeverMoveFilesInOneFolder) {
  // A second launcher (another data folder, so another process's view) for the same install.
  open();
  startSlowDownload();
  LauncherEnvironment env;
  env.dataDir = temp.file("data-2");
  env.builtinServer = origin;
  env.builtinKey = publicKey;
  auto second = newLauncherApp(installDir(), false, env);
  second->checkAll();
  ASSERT_TRUE(second->startInstallOrRepair(false));
  // The start is accepted and the refusal comes from the job itself, so the test waits for that
  // job and reads the error from its progress.
  auto refused = waitForJobOf(*second);
  EXPECT_EQ(refused.State, ProgressState::Error);
  EXPECT_EQ(refused.Error,
            "папка установки занята другим запущенным DV Rodu Vudivi: дождитесь окончания его установки");
  EXPECT_TRUE(jobRuns()) << "the first job stopped";

  // Lifts the limit while the first job runs, so it can finish within the 60 s.
  ASSERT_EQ(post("/api/settings", R"({"speedLimitKBps":0})").first, 200);
  ASSERT_TRUE(waitFor([&] { return !jobRuns(); }, 60s));
  EXPECT_EQ(progress().State, ProgressState::Ready) << progress().Error;
  EXPECT_EQ(testing::readFile(installDir() + "/assets.pak"), testing::noise(kAssetsSize, 7));
  // Once the first job has ended, the folder is free again.
  ASSERT_TRUE(second->startInstallOrRepair(true));
  // The earlier refusal does not stick: the same second launcher succeeds now.
  EXPECT_EQ(waitForJobOf(*second).State, ProgressState::Ready);
}

}  // namespace
}  // namespace dv::launcher
