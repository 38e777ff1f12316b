#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "launcher/local_api.h"
#include "support/app_access.h"
#include "support/release_fixture.h"
#include "updater/installed_state.h"

namespace dv::launcher {
namespace {

using updater::ProgressState;

using namespace std::chrono_literals;
using testing::writeFile;

class InstallJob : public testing::ReleaseFixture {
 protected:
  std::shared_ptr<LauncherApp> app;
  std::shared_ptr<std::atomic<int>> fileRequests = std::make_shared<std::atomic<int>>(0);

  void SetUp() override {
    ReleaseFixture::SetUp();
    writeFile(gameSource() + "/DV Varer.exe", "#!/bin/sh\n");
    for (int i = 1; i <= 4; ++i)
      writeFile(gameSource() + "/data/part" + std::to_string(i) + ".pak", std::string(256 * 1024 * i, 'a' + i));
    publish("1.0.0");
    server::ServerOptions options;
    options.onRequest = [count = fileRequests](const std::string&, const std::string& route) {
      if (route.starts_with("/files/")) ++*count;
    };
    startServer(options);
    writeFile(temp.file("data/launcher.json"),
              R"({"autoUpdateGame":false,"desktopShortcut":false,"startShortcut":false})");
    app = makeApp(origin);
    app->checkAll();
    ASSERT_EQ(progressOf(*app).State, ProgressState::NotInstalled);
  }

  updater::Progress waitForJob() { return waitForJobOf(*app); }
  bool staging() { return std::filesystem::exists(installDir() + "/.dv_staging"); }
};

TEST_F(InstallJob, InstallThenRepairThenRepairOfThreeFiles) {
  ASSERT_TRUE(app->startInstallOrRepair(false));
  auto done = waitForJob();
  EXPECT_EQ(done.State, ProgressState::Ready);
  EXPECT_EQ(done.Phase, "Готово к запуску · v1.0.0");
  EXPECT_EQ(done.InstalledVer, "1.0.0");
  EXPECT_EQ(done.Percent, 100);
  EXPECT_FALSE(staging());
  EXPECT_EQ(updater::ReadInstalledState(installDir())->Version, "1.0.0");
  EXPECT_EQ(testing::readFile(installDir() + "/data/part3.pak"), std::string(768 * 1024, 'd'));

  ASSERT_TRUE(app->startInstallOrRepair(true));
  EXPECT_EQ(waitForJob().Phase, "Проверка завершена: все файлы целы!");
  EXPECT_FALSE(staging());

  for (int i : {1, 2, 4}) std::filesystem::remove(installDir() + "/data/part" + std::to_string(i) + ".pak");
  ASSERT_TRUE(app->startInstallOrRepair(true));
  EXPECT_EQ(waitForJob().Phase, "Восстановлено файлов: 3");
}

TEST_F(InstallJob, Refusals) {
  {
    std::lock_guard lock(app->mu);
    access(app).gameRunning = true;
  }
  EXPECT_EQ(app->startInstallOrRepair(false).error().message(), "сначала закройте запущенную игру DV Varer");
  {
    std::lock_guard lock(app->mu);
    access(app).gameRunning = false;
    access(app).progress.State = ProgressState::Downloading;
  }
  EXPECT_EQ(app->startInstallOrRepair(true).error().message(), "установка уже выполняется");
  {
    std::lock_guard lock(app->mu);
    access(app).progress.State = ProgressState::NotInstalled;
    access(app).manifest.reset();
  }
  EXPECT_EQ(app->startInstallOrRepair(false).error().message(),
            "манифест не загружен — проверьте соединение и авторизацию");
}

TEST_F(InstallJob, ACheckDuringAJobDoesNotLetASecondOneStart) {
  // A check may run while a job verifies, and at its end it writes a resting state over the
  // job's. The job is still running, so a second one must still be refused.
  app->engine->SetSpeedLimitKBps(64);
  ASSERT_TRUE(app->startInstallOrRepair(false));
  {
    std::lock_guard lock(app->mu);
    access(app).progress.State = ProgressState::NotInstalled;  // what the check cycle leaves behind
  }
  auto second = app->startInstallOrRepair(false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "установка уже выполняется");
  app->cancelDownload();
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(app->mu);
      if (!access(app).dlCancel) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lock(app->mu);
  EXPECT_FALSE(access(app).dlCancel);
}

TEST_F(InstallJob, PauseKeepsPartialsAndContinueResumesThem) {
  app->engine->SetSpeedLimitKBps(256);  // slow enough to pause in the middle
  ASSERT_TRUE(app->startInstallOrRepair(false));
  for (int i = 0; i < 200 && progressOf(*app).BytesDone < 400 * 1024; ++i) std::this_thread::sleep_for(20ms);
  app->pauseDownload();
  auto paused = waitForJob();
  EXPECT_EQ(paused.State, ProgressState::Paused);
  EXPECT_EQ(paused.Phase, "Загрузка приостановлена (докачка сохранена)");
  EXPECT_EQ(paused.SpeedBps, 0);
  EXPECT_TRUE(staging());
  int64_t before = paused.BytesDone;
  ASSERT_GT(before, 0);

  // Continue: the first download report starts from what the partial files already hold.
  app->engine->SetSpeedLimitKBps(0);
  ASSERT_TRUE(app->startInstallOrRepair(false));
  EXPECT_GE(firstBytesDoneOf(*app), before - 64 * 1024);
  EXPECT_EQ(waitForJob().State, ProgressState::Ready);
}

TEST_F(InstallJob, CancelRemovesStagingAndReturnsToRest) {
  app->engine->SetSpeedLimitKBps(128);
  ASSERT_TRUE(app->startInstallOrRepair(false));
  for (int i = 0; i < 200 && progressOf(*app).State != ProgressState::Downloading; ++i)
    std::this_thread::sleep_for(20ms);
  app->cancelDownload();
  auto rested = waitForJob();
  EXPECT_EQ(rested.State, ProgressState::NotInstalled);
  EXPECT_EQ(rested.Phase, "Игра не установлена");
  EXPECT_FALSE(staging());
  std::lock_guard lock(app->mu);
  EXPECT_FALSE(access(app).dlCancel);
}

TEST_F(InstallJob, UnreplaceableDestinationEndsTheJobAndKeepsThePreviousState) {
  // A folder with the player's content where a file must go is not removed.
  writeFile(installDir() + "/data/part2.pak/keep.txt", "x");
  ASSERT_TRUE(updater::WriteInstalledState(installDir(), "dvvarer", "release", "0.9.0", 1, "2026-01-01T00:00:00Z",
                                           "DV Varer.exe"));
  ASSERT_TRUE(app->startInstallOrRepair(false));
  auto failed = waitForJob();
  EXPECT_EQ(failed.State, ProgressState::Error);
  EXPECT_EQ(failed.Phase, "Ошибка установки");
  EXPECT_NE(failed.Error.find("не удалось обновить data/part2.pak: в папке "), std::string::npos) << failed.Error;
  EXPECT_NE(failed.Error.find("(data/part2.pak/keep.txt)"), std::string::npos) << failed.Error;
  EXPECT_EQ(testing::readFile(installDir() + "/data/part2.pak/keep.txt"), "x");
  EXPECT_EQ(updater::ReadInstalledState(installDir())->Version, "0.9.0");
  // The files waiting in staging are complete: after the obstacle is gone nothing is fetched again.
  std::filesystem::remove_all(installDir() + "/data/part2.pak");
  ASSERT_TRUE(app->startInstallOrRepair(false));
  EXPECT_EQ(waitForJob().State, ProgressState::Ready);
  EXPECT_EQ(updater::ReadInstalledState(installDir())->Version, "1.0.0");
}

// An empty folder where a file goes is simply replaced; only one with content stops the job
// (the case above).
TEST_F(InstallJob, AnEmptyFolderWhereAFileGoesIsReplaced) {
  std::filesystem::create_directories(installDir() + "/data/part2.pak");
  ASSERT_TRUE(app->startInstallOrRepair(false));
  auto done = waitForJob();
  EXPECT_EQ(done.State, ProgressState::Ready) << done.Error;
  EXPECT_TRUE(std::filesystem::is_regular_file(installDir() + "/data/part2.pak"));
}

// The previous state set aside while files move (left by a run that died then) goes with the
// next successful run, whether or not it downloads anything, so uninstall can empty the folder.
TEST_F(InstallJob, ASetAsideStateFileGoesWithTheNextSuccessfulRun) {
  const std::string setAside = installDir() + "/.dv_installed.json.applying";
  ASSERT_TRUE(app->startInstallOrRepair(false));
  ASSERT_EQ(waitForJob().State, ProgressState::Ready);
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "with a download" : "nothing to download");
    writeFile(setAside, R"({"version":"0.9.0"})");
    if (damaged) writeFile(installDir() + "/data/part1.pak", "damaged");
    ASSERT_TRUE(app->startInstallOrRepair(true));
    EXPECT_EQ(waitForJob().State, ProgressState::Ready);
    EXPECT_FALSE(std::filesystem::exists(setAside));
  }
}

// The release on disk stays the installed one until the new one is written: a repair or an update
// of an installed game shows it through every state of the job.
TEST_F(InstallJob, TheInstalledVersionIsShownThroughoutARepairAndAnUpdate) {
  ASSERT_TRUE(app->startInstallOrRepair(false));
  ASSERT_EQ(waitForJob().State, ProgressState::Ready);
  struct Case {
    const char* what;
    bool repair;
    std::string version;  // installed at the end
  } cases[] = {{"repair", true, "1.0.0"}, {"update", false, "1.1.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.repair) {
      writeFile(installDir() + "/data/part1.pak", "damaged");
    } else {
      writeFile(gameSource() + "/data/part1.pak", std::string(256 * 1024, 'z'));
      publish(c.version);
      app->checkAll();
      ASSERT_EQ(progressOf(*app).State, ProgressState::UpdateAvailable);
    }
    app->engine->SetSpeedLimitKBps(512);  // half a second of download, seen by the polls below
    ASSERT_TRUE(app->startInstallOrRepair(c.repair));
    std::set<ProgressState> seen;
    for (int i = 0; i < 2000; ++i) {
      updater::Progress now;
      bool running;
      {
        std::lock_guard lock(app->mu);
        now = access(app).progress;
        running = static_cast<bool>(access(app).dlCancel);
      }
      if (!running) break;
      if (now.State == ProgressState::Verifying || now.State == ProgressState::Downloading ||
          now.State == ProgressState::Applying) {
        seen.insert(now.State);
        ASSERT_EQ(now.InstalledVer, "1.0.0") << now.State << ": " << now.Phase;
      }
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(seen.contains(ProgressState::Verifying) && seen.contains(ProgressState::Downloading)) << seen.size();
    auto done = waitForJob();
    EXPECT_EQ(done.State, ProgressState::Ready);
    EXPECT_EQ(done.InstalledVer, c.version);
    app->engine->SetSpeedLimitKBps(0);
  }
}

// A folder the job cannot make or write in ends it at once, before any download, with a message
// that names the folder; its status claims no progress.
TEST_F(InstallJob, AnUnusableFolderEndsTheJobBeforeAnyDownload) {
  writeFile(temp.file("a-file"), "x");
  struct Case {
    std::string folder;
    std::string error;  // the message begins so
  } cases[] = {
      {temp.file("a-file"), "укажите папку установки: «" + temp.file("a-file") + "» — это файл, а не папка"},
      {"Games", "укажите полный путь к папке установки: «Games» — относительный путь"},
#ifndef _WIN32
      {"/proc/dv-test", "не удалось создать папку установки «/proc/dv-test»: "},
      {"/sys", "нет доступа на запись в папку установки «/sys»: "},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    {
      // As the settings file may hold it; the settings route refuses the first two itself.
      std::lock_guard lock(app->mu);
      access(app).settings.InstallDir = c.folder;
      access(app).progress.Percent = 100;  // left by an earlier install elsewhere
      access(app).progress.FilesDone = access(app).progress.FilesTotal = 3;
    }
    ASSERT_TRUE(app->startInstallOrRepair(false));
    auto failed = waitForJob();
    EXPECT_EQ(failed.State, ProgressState::Error);
    EXPECT_EQ(failed.Phase, "Ошибка установки");
    EXPECT_TRUE(failed.Error.starts_with(c.error)) << failed.Error;
    EXPECT_EQ(failed.Percent, 0);
    EXPECT_EQ(failed.FilesDone, 0);
    EXPECT_EQ(failed.FilesTotal, 0);
    EXPECT_EQ(failed.BytesDone, 0);
  }
  EXPECT_EQ(fileRequests->load(), 0);
  EXPECT_FALSE(std::filesystem::exists("Games"));
}

TEST_F(InstallJob, RoutesAnswerWithTheOperationsMessages) {
  LocalServer local(buildHandler(app));
  ASSERT_TRUE(local.listen(0));
  local.serveInBackground();
  httplib::Client page("127.0.0.1", local.port());
  {
    std::lock_guard lock(app->mu);
    access(app).gameRunning = true;
  }
  auto refused = page.Post("/api/install", "{}", "application/json");
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "{\"error\":\"сначала закройте запущенную игру DV Varer\"}\n");
  {
    std::lock_guard lock(app->mu);
    access(app).gameRunning = false;
  }
  EXPECT_EQ(page.Get("/api/install")->status, 200);  // any method works
  EXPECT_EQ(page.Post("/api/pause", "{}", "application/json")->body, "{\"ok\":true}\n");
  waitForJob();
  EXPECT_EQ(page.Post("/api/cancel", "{}", "application/json")->body, "{\"ok\":true}\n");
  EXPECT_FALSE(staging());
  local.shutdown(2000ms);
}

}  // namespace
}  // namespace dv::launcher
