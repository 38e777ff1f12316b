/*
 * Runs the launcher's check cycle, checkAll, against loopback servers and compares what it leaves
 * behind: the progress shown to the player, the flags inside the app and the files on disk. A test
 * makes the app once the server's address is known, runs a check, and in several cases changes the
 * disk or the app's state and checks again to see what was remembered. Fields reached through
 * access(app) are read and set under app->mu, while progressOf and waitForJobOf are called when
 * the test does not hold that mutex.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "support/app_access.h"
#include "support/release_fixture.h"
#include "updater/installed_state.h"

namespace dv::launcher {
namespace {

using updater::ProgressState;

using testing::writeFile;

class CheckCycle : public testing::ReleaseFixture {
 protected:
  // Nothing is published or started here, because the tests differ in release, server options and
  // order. The sizes are part of the expected texts: both archives make 1.5 MiB, and b.pak alone
  // makes the 512 КБ of the damage tests, so a change here means changing those strings too.
  void SetUp() override {
    ReleaseFixture::SetUp();
    writeFile(gameSource() + "/DV Varer.exe", "#!/bin/sh\nexit 0\n");
    writeFile(gameSource() + "/data/a.pak", std::string(1024 * 1024, 'a'));
    writeFile(gameSource() + "/data/b.pak", std::string(512 * 1024, 'b'));
  }
  // Nothing normally listens on port 1 of the loopback address, so a connection is refused at once
  // instead of waiting for a timeout.
  static constexpr const char* kNoServer = "http://127.0.0.1:1";
};

TEST_F(CheckCycle, UnreachableServer) {
  // The order matters: both passes share one install folder, so the pass without a game has to
  // come first.
  for (bool installed : {false, true}) {
    if (installed) installPublishedGame("1.0.0");
    auto app = makeApp(kNoServer);
    app->checkAll();
    auto progress = progressOf(*app);
    std::lock_guard lock(app->mu);
    EXPECT_FALSE(access(app).serverOnline);
    // Zero means that no answer came at all; a server that answers ok:false leaves a measured time
    // instead.
    EXPECT_EQ(access(app).pingMs, 0);
    if (installed) {
      EXPECT_EQ(progress.State, ProgressState::Ready);
      EXPECT_EQ(progress.Phase, "Автономный режим · можно играть");
    } else {
      EXPECT_EQ(progress.State, ProgressState::Error);
      EXPECT_EQ(progress.Phase, "Сервер обновлений недоступен");
      EXPECT_EQ(progress.Error, "Сервер Drevanta Games временно недоступен. Проверьте подключение к интернету.");
    }
  }
}

// A negative health answer still proves that the server was reached, so its ping is kept. The rest
// of the answer is not taken over: requireAuth is true in the body, yet the app's flag stays
// false.
TEST_F(CheckCycle, HealthWithOkFalseCountsAsOfflineWithItsPingTime) {
  // Declared before the app, so the server outlives it when the test ends.
  testing::LoopbackServer fake;
  fake.server.Get(".*", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"ok":false,"requireAuth":true})", "application/json");
  });
  fake.start();
  auto app = makeApp(fake.origin());
  app->checkAll();
  std::lock_guard lock(app->mu);
  EXPECT_FALSE(access(app).serverOnline);
  EXPECT_FALSE(access(app).serverRequireAuth);
  // A loopback round trip can take less than a millisecond, so a time cut down to whole
  // milliseconds could give 0 and fail here.
  EXPECT_GE(access(app).pingMs, 1);
  EXPECT_FALSE(app->engine->UsePHPQuery.load());
}

TEST_F(CheckCycle, NotInstalledShowsTheDownloadSizeInMegabytes) {
  publish("1.0.0");
  startServer();
  auto app = makeApp(origin);
  app->checkAll();
  auto progress = progressOf(*app);
  EXPECT_EQ(progress.State, ProgressState::NotInstalled);
  // 1 MiB + 0.5 MiB + the small executable still prints as 1.5.
  EXPECT_EQ(progress.Phase, "Готово к установке (1.0.0 · 1.5 МБ)");
  EXPECT_EQ(progress.AvailableVer, "1.0.0");
  std::lock_guard lock(app->mu);
  ASSERT_TRUE(access(app).manifestSummary);
  EXPECT_EQ(access(app).manifestSummary->FilesCount, 3);
  // With nothing installed the download is the whole release, so both sums must agree.
  EXPECT_EQ(access(app).manifestSummary->DownloadBytes, access(app).manifestSummary->TotalBytes);
  EXPECT_TRUE(access(app).serverOnline);
  EXPECT_FALSE(app->engine->UsePHPQuery.load());
}

TEST_F(CheckCycle, QueryFormFallback) {
  publish("1.0.0");
  server::ServerOptions options;
  // With the direct routes off, the check has to fall back to the query form. The choice stays on
  // the engine in UsePHPQuery, which the tests with working direct routes expect to be false.
  options.directRoutes = false;
  startServer(options);
  auto app = makeApp(origin);
  app->checkAll();
  EXPECT_EQ(progressOf(*app).State, ProgressState::NotInstalled);
  EXPECT_TRUE(app->engine->UsePHPQuery.load());
  std::lock_guard lock(app->mu);
  EXPECT_TRUE(access(app).serverOnline);
}

TEST_F(CheckCycle, CompleteFilesWithoutStateFileWriteIt) {
  publish("1.0.0");
  startServer();
  installPublishedGame("1.0.0");
  // The game files stay complete and just the record of them goes, so the check has to recognise
  // the version by comparing the files with the manifest and then write the record anew.
  std::filesystem::remove(installDir() + "/.dv_installed.json");
  auto app = makeApp(origin);
  app->checkAll();
  auto progress = progressOf(*app);
  EXPECT_EQ(progress.State, ProgressState::Ready);
  EXPECT_EQ(progress.Phase, "Установлена последняя версия 1.0.0");
  EXPECT_EQ(progress.Percent, 100);
  EXPECT_EQ(progress.InstalledVer, "1.0.0");
  auto state = updater::ReadInstalledState(installDir());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Version, "1.0.0");
  EXPECT_EQ(state->LaunchExe, "DV Varer.exe");
  // Twenty characters is the length of a UTC time in whole seconds, YYYY-MM-DDThh:mm:ssZ;
  // fractions or a numeric offset would change it.
  EXPECT_EQ(state->InstalledAt.size(), 20u);
}

TEST_F(CheckCycle, DamagedFileAtTheSameVersionIsAnUpdate) {
  publish("1.0.0");
  startServer();
  installPublishedGame("1.0.0");
  writeFile(installDir() + "/data/b.pak", std::string(512 * 1024, 'X'));
  // Written before makeApp, so the app starts with automatic updating off. Left on, the check
  // would start the job itself and the state would be Verifying instead of UpdateAvailable.
  writeFile(temp.file("data/launcher.json"), R"({"autoUpdateGame":false})");
  auto app = makeApp(origin);
  app->checkAll();
  auto progress = progressOf(*app);
  EXPECT_EQ(progress.State, ProgressState::UpdateAvailable);
  EXPECT_EQ(progress.Phase, "Доступно обновление 1.0.0 (загрузка 512 КБ)");
  EXPECT_EQ(progress.BytesTotal, 512 * 1024);
  std::lock_guard lock(app->mu);
  // With automatic updating off no attempt is recorded.
  EXPECT_EQ(access(app).autoUpdateTried, "");
}

TEST_F(CheckCycle, WhileTheGameRunsACheckReadsNoFileAndKeepsTheGamesStatus) {
  publish("1.0.0");
  startServer();
  installPublishedGame("1.0.0");
  // Damaged with its size kept: only reading the file shows it.
  writeFile(installDir() + "/data/b.pak", std::string(512 * 1024, 'X'));
  auto app = makeApp(origin);
  {
    // The running game is simulated by setting the fields by hand; no process is started.
    std::lock_guard lock(app->mu);
    access(app).gameRunning = true;
    access(app).progress.State = ProgressState::Running;
    access(app).progress.Phase = "DV Varer запущена...";
  }
  app->checkAll();
  {
    std::lock_guard lock(app->mu);
    EXPECT_EQ(access(app).progress.State, ProgressState::Running);
    EXPECT_EQ(access(app).progress.Phase, "DV Varer запущена...");
    ASSERT_TRUE(access(app).manifestSummary) << "the outcome is stored for when the game ends";
    // Zero although b.pak is damaged: its size matches the manifest, and its content was not read.
    EXPECT_EQ(access(app).manifestSummary->DownloadBytes, 0);
    // Empty cancel functions show that the check started neither a download nor a background pass.
    EXPECT_FALSE(access(app).dlCancel);
    EXPECT_FALSE(access(app).verifyCancel);
    access(app).gameRunning = false;
    access(app).progress.State = ProgressState::Ready;
  }
  EXPECT_FALSE(std::filesystem::exists(installDir() + "/.dv_verified.json")) << "a file was read";

  // Once the game has ended, a check reads the files and finds the damage.
  writeFile(temp.file("data/launcher.json"), R"({"autoUpdateGame":false})");
  app = makeApp(origin);
  app->checkAll();
  EXPECT_EQ(progressOf(*app).State, ProgressState::UpdateAvailable);
  EXPECT_EQ(progressOf(*app).Phase, "Доступно обновление 1.0.0 (загрузка 512 КБ)");
}

TEST_F(CheckCycle, ANewReleaseIsOfferedEvenWhenNoFileMayBeRead) {
  publish("1.0.0");
  // Installed before the source changes, so the folder holds the 'b' content while the newest
  // release holds 'c'.
  installPublishedGame("1.0.0");
  // The next release changes a file's content and keeps its size: unread, the sizes all match.
  writeFile(gameSource() + "/data/b.pak", std::string(512 * 1024, 'c'));
  publish("1.0.1");
  startServer();
  writeFile(temp.file("data/launcher.json"), R"({"autoUpdateGame":false})");
  auto app = makeApp(origin);
  {
    std::lock_guard lock(app->mu);
    // A non-empty function is enough to make the app believe a pass is under way; this one does
    // nothing when called.
    access(app).verifyCancel = [] {};  // a background pass holds the disk
  }
  app->checkAll();
  auto progress = progressOf(*app);
  EXPECT_EQ(progress.State, ProgressState::UpdateAvailable);
  EXPECT_EQ(progress.InstalledVer, "1.0.0");
  // Recording 1.0.1 here would claim the new release over files that still belong to 1.0.0.
  EXPECT_EQ(updater::ReadInstalledState(installDir())->Version, "1.0.0");
}

// No launcher.json is written, so this runs with the default, automatic updating on. The attempt
// is remembered by version: after the first check it holds 1.0.0, and the second check of the same
// version just offers the update.
TEST_F(CheckCycle, AutomaticGameUpdateStartsOncePerVersion) {
  publish("1.0.0");
  startServer();
  installPublishedGame("1.0.0");
  writeFile(installDir() + "/data/b.pak", std::string(512 * 1024, 'X'));
  auto app = makeApp(origin);
  app->checkAll();
  {
    std::lock_guard lock(app->mu);
    EXPECT_EQ(access(app).autoUpdateTried, "1.0.0");
    EXPECT_EQ(access(app).progress.State, ProgressState::Verifying);  // the job was accepted
  }
  // Wait for the job to end (bounded; a check while it runs reads no file), then damage the file
  // again: no second automatic start.
  EXPECT_EQ(waitForJobOf(*app).State, ProgressState::Ready);
  writeFile(installDir() + "/data/b.pak", std::string(512 * 1024, 'Y'));
  app->checkAll();
  EXPECT_EQ(progressOf(*app).State, ProgressState::UpdateAvailable);
}

// The server demands sign-in and no token is stored. An installed game must stay playable, so it
// ends in Ready with a hint, while an empty folder ends in AuthRequired.
TEST_F(CheckCycle, SignInDemanded) {
  publish("1.0.0");
  server::ServerOptions options;
  options.requireAuth = true;
  startServer(options);
  for (bool installed : {false, true}) {
    if (installed) installPublishedGame("1.0.0");
    auto app = makeApp(origin);
    app->checkAll();
    auto progress = progressOf(*app);
    if (installed) {
      EXPECT_EQ(progress.State, ProgressState::Ready);
      EXPECT_EQ(progress.Phase, "Войдите в аккаунт ЗБТ для получения обновлений");
    } else {
      EXPECT_EQ(progress.State, ProgressState::AuthRequired);
      EXPECT_EQ(progress.Phase, "Требуется вход в аккаунт закрытого теста");
    }
    std::lock_guard lock(app->mu);
    EXPECT_TRUE(access(app).serverRequireAuth);
  }
}

TEST_F(CheckCycle, WhoAmI401ClearsTheSession) {
  publish("1.0.0");
  startServer();
  // A token the server does not know. Both it and the user must leave the saved settings, and the
  // cycle must then go on to the manifest without them, ending in NotInstalled.
  writeFile(temp.file("data/launcher.json"),
            R"({"authToken":"stale","authUser":{"username":"ivan","role":"t","badge":"b"}})");
  auto app = makeApp(origin);
  app->checkAll();
  std::string saved = testing::readFile(temp.file("data/launcher.json"));
  EXPECT_EQ(saved.find("authToken"), std::string::npos);
  EXPECT_EQ(saved.find("authUser"), std::string::npos);
  EXPECT_EQ(progressOf(*app).State, ProgressState::NotInstalled);
}

TEST_F(CheckCycle, BadSignatureEndsInErrorWithTheVerificationMessage) {
  publish("1.0.0");
  startServer();
  auto app = makeApp(origin);
  // Another key than the one the launcher trusts.
  app->engine->PublicKeyB64 = platform::base64Encode(std::string(32, '\x01'));
  app->checkAll();
  auto progress = progressOf(*app);
  EXPECT_EQ(progress.State, ProgressState::Error);
  EXPECT_EQ(progress.Phase, "Ошибка проверки обновлений");
  EXPECT_TRUE(progress.Error ==
                  "НЕВЕРНАЯ ЦИФРОВАЯ ПОДПИСЬ Ed25519 — обновление отклонено из соображений безопасности" ||
              progress.Error == "некорректный публичный ключ Ed25519")
      << progress.Error;
}

TEST_F(CheckCycle, EmptyNewsKeepsTheNewsHeld) {
  publish("1.0.0");
  writeFile(repo() + "/news/news.json", R"({"updatedAt":"","items":[{"id":"n1","title":"Первая"}]})");
  startServer();
  auto app = makeApp(origin);
  app->checkAll();
  writeFile(repo() + "/news/news.json", R"({"updatedAt":"","items":[]})");
  // The same app checks twice: the first run stores one item, and the empty list of the second
  // must not replace it.
  app->checkAll();
  std::lock_guard lock(app->mu);
  ASSERT_TRUE(access(app).news);
  ASSERT_EQ(access(app).news->size(), 1u);
  EXPECT_EQ(access(app).news->front().Title, "Первая");
}

TEST_F(CheckCycle, LauncherReleaseOfOurOwnVersionIsNotOffered) {
  writeFile(temp.file("launcher-build/DV Raro Daruri.exe"), "binary");
  release::LauncherOptions launcherOptions;
  launcherOptions.keyFile = keyFile();
  launcherOptions.repo = repo();
  launcherOptions.executable = temp.file("launcher-build/DV Raro Daruri.exe");
  // Equal to the running version, so no offer may appear in any of the three places checked below.
  launcherOptions.version = kLauncherVersion;
  ASSERT_TRUE(release::signLauncher(launcherOptions));
  publish("1.0.0", "release", true);
  startServer();
  auto app = makeApp(origin);
  app->checkAll();
  std::lock_guard lock(app->mu);
  EXPECT_FALSE(access(app).launcherUpdate);
  ASSERT_TRUE(access(app).manifestSummary);
  EXPECT_FALSE(access(app).manifestSummary->HasLauncherUpd);
  EXPECT_EQ(access(app).progress.LauncherUpdate, "");
}

TEST_F(CheckCycle, NewerLauncherReleaseIsOfferedAndAutoUpdateIsDecidedOnce) {
  writeFile(temp.file("launcher-build/DV Raro Daruri.exe"), "binary");
  release::LauncherOptions launcherOptions;
  launcherOptions.keyFile = keyFile();
  launcherOptions.repo = repo();
  launcherOptions.executable = temp.file("launcher-build/DV Raro Daruri.exe");
  // Has to stay above kLauncherVersion, since a release of the launcher's own version is not
  // offered.
  launcherOptions.version = "0.9.5";
  ASSERT_TRUE(release::signLauncher(launcherOptions));
  publish("1.0.0");
  startServer();
  auto app = makeApp(origin);
  app->checkAll();
  {
    std::lock_guard lock(app->mu);
    ASSERT_TRUE(access(app).launcherUpdate);
    EXPECT_EQ(access(app).launcherUpdate->Version, "0.9.5");
    EXPECT_EQ(access(app).selfUpdateTried, "0.9.5");
    EXPECT_EQ(access(app).progress.LauncherUpdate, "0.9.5");
    EXPECT_FALSE(access(app).manifestSummary) << "the started self-update ends the cycle";
  }
  // The fixture's launcher file does not exist, so this self-update fails; it is not retried.
  for (int i = 0; i < 200 && progressOf(*app).State != ProgressState::Error; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(progressOf(*app).Phase, "Ошибка самообновления");
  // selfUpdateTried already holds 0.9.5, so this check starts no self-update and goes on to the
  // manifest, while the summary still reports the newer launcher.
  app->checkAll();
  std::lock_guard lock(app->mu);
  EXPECT_NE(access(app).progress.State, ProgressState::SelfUpdating);
  ASSERT_TRUE(access(app).manifestSummary);
  EXPECT_TRUE(access(app).manifestSummary->HasLauncherUpd);
}

TEST_F(CheckCycle, NoRequestWhileDownloading) {
  // Atomic because the handler counts on the server's thread; declared before the server so that
  // it outlives the handler.
  std::atomic<int> requests{0};
  testing::LoopbackServer counting;
  counting.server.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    ++requests;
    response.set_content(R"({"ok":true})", "application/json");
  });
  counting.start();
  auto app = makeApp(counting.origin());
  {
    std::lock_guard lock(app->mu);
    // The state alone must stop the check before its first request, and the phase must stay as the
    // download left it.
    access(app).progress.State = ProgressState::Downloading;
    access(app).progress.Phase = "Загрузка (1 / 3): a.pak";
  }
  app->checkAll();
  EXPECT_EQ(requests.load(), 0);
  EXPECT_EQ(progressOf(*app).Phase, "Загрузка (1 / 3): a.pak");
}

#ifndef _WIN32  // the certificates are made with the openssl command; the Windows build has its own test
TEST_F(CheckCycle, HttpsWithATestCATrustedTheWayTheSystemFindsCAs) {
  std::string tls = temp.file("tls");
  std::filesystem::create_directories(tls);
  // Makes a CA and a server certificate signed by it. The address goes into subjectAltName because
  // clients match an IP address there. The text is later placed inside double quotes for bash -c,
  // so it may hold single quotes but no double quotes or dollar signs.
  std::string script =
      "cd '" + tls +
      "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj '/CN=DV Test CA' && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
      "-subj '/CN=127.0.0.1' && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile san.ext";
  // The steps are joined by &&, so one failing step gives a non-zero status; their output is
  // discarded.
  ASSERT_EQ(std::system(("bash -c \"" + script + "\" >/dev/null 2>&1").c_str()), 0);
  publish("1.0.0");
  server::ServerOptions options;
  options.tlsCertificate = tls + "/server.pem";
  options.tlsKey = tls + "/server.key";
  startServer(options);
  ASSERT_TRUE(origin.starts_with("https://127.0.0.1:"));

  // Without the test CA the certificate is not trusted: the server counts as unreachable.
  auto untrusting = makeApp(origin);
  untrusting->checkAll();
  EXPECT_EQ(progressOf(*untrusting).Phase, "Сервер обновлений недоступен");

  // OpenSSL's variable for the CA file. It is set after the untrusting check and before the new
  // app is made, and removed right after the check so that later tests in this process do not
  // inherit it.
  testing::setEnv("SSL_CERT_FILE", (tls + "/ca.pem").c_str());
  auto app = makeApp(origin);
  app->checkAll();
  testing::unsetEnv("SSL_CERT_FILE");
  EXPECT_EQ(progressOf(*app).State, ProgressState::NotInstalled);
}
#endif

}  // namespace
}  // namespace dv::launcher
