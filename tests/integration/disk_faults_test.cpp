// Disk faults: a full disk during a download, a read-only install folder, and a settings
// file that is a folder or cannot be read. The mounts need root; without it the tests say so
// and skip.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <ranges>

#include "support/app_access.h"
#include "support/release_fixture.h"
#include "updater/installed_state.h"

namespace dv::launcher {
namespace {

using updater::ProgressState;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::writeFile;

// Puts real kernel mounts and odd file types under the launcher's folders and checks that it
// reports the fault, keeps what was there and recovers once the fault is gone. SetUp prepares a
// game with one 2 MiB file and turns automatic updates off. The mount tests record each mount in a
// shared list, start a job, wait for it to settle, lift the fault and run the job again. TearDown
// has to undo the mounts before the base fixture cleans up.
class DiskFaults : public testing::ReleaseFixture {
 protected:
  std::vector<std::string> mounts;

  void SetUp() override {
    ReleaseFixture::SetUp();
    writeFile(gameSource() + "/DV Varer.exe", "#!/bin/sh\nexit 0\n");
    writeFile(gameSource() + "/data/a.pak", std::string(2 << 20, 'a'));
    writeFile(temp.file("data/launcher.json"), R"({"autoUpdateGame":false})");
  }
  void TearDown() override {
    // Newest first, so that a mount made on top of another goes before it. MNT_DETACH takes the
    // mount out of the tree at once, even if a file on it is still open.
    for (const auto& mount : std::views::reverse(mounts)) ::umount2(mount.c_str(), MNT_DETACH);
    ReleaseFixture::TearDown();
  }

  // A tmpfs of `size` at the folder, or a reason why not.
  std::string mountTmpfs(const std::string& folder, const std::string& size) {
    fs::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
      return std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    // Recorded only after success, so TearDown unmounts nothing that was not mounted.
    mounts.push_back(folder);
    return {};
  }
  bool resize(const std::string& folder, const std::string& size) {
    // A remount changes the size limit and keeps the files already on the tmpfs.
    return ::mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
  }

  updater::Progress waitForJob(LauncherApp& app) {
    // Polls for up to about 15 s (1500 times 10 ms) and returns at the first state outside the
    // three busy ones. On a timeout the caller gets a busy state, which fails its comparison with
    // Error or Ready.
    for (int i = 0; i < 1500; ++i) {
      auto progress = progressOf(app);
      if (progress.State != ProgressState::Verifying && progress.State != ProgressState::Downloading &&
          progress.State != ProgressState::Applying)
        return progress;
      std::this_thread::sleep_for(10ms);
    }
    return progressOf(app);
  }
};

TEST_F(DiskFaults, FullDiskDuringADownloadThenTheNextRunCompletes) {
  // Only the install folder is small: 1 MiB cannot hold the 2 MiB a.pak, while the repository and
  // the settings stay on the ordinary disk.
  if (auto reason = mountTmpfs(installDir(), "1m"); !reason.empty()) GTEST_SKIP() << reason;
  publish("1.0.0");
  startServer();
  auto app = makeApp(origin);
  // Keeps the waits between failed attempts from slowing the test.
  app->engine->retryDelayUnit = 1ms;
  app->checkAll();
  ASSERT_EQ(progressOf(*app).State, ProgressState::NotInstalled);
  ASSERT_TRUE(app->startInstallOrRepair(false));
  auto failed = waitForJob(*app);
  EXPECT_EQ(failed.State, ProgressState::Error);
  EXPECT_EQ(failed.Phase, "Ошибка установки");
  EXPECT_NE(failed.Error.find("No space left on device"), std::string::npos) << failed.Error;
  EXPECT_FALSE(fs::exists(installDir() + "/data/a.pak"));
  EXPECT_FALSE(updater::ReadInstalledState(installDir()));

  // Now there is room for the game, and the second run starts with whatever the failed one left in
  // place.
  ASSERT_TRUE(resize(installDir(), "16m"));
  app->checkAll();
  ASSERT_TRUE(app->startInstallOrRepair(false));
  auto done = waitForJob(*app);
  EXPECT_EQ(done.State, ProgressState::Ready) << done.Error;
  EXPECT_EQ(readFile(installDir() + "/data/a.pak"), std::string(2 << 20, 'a'));
  EXPECT_FALSE(fs::exists(installDir() + "/.dv_staging"));
}

TEST_F(DiskFaults, ReadOnlyInstallFolderFailsClearlyAndKeepsTheGame) {
  publish("1.0.0");
  installPublishedGame("1.0.0");
  writeFile(gameSource() + "/data/a.pak", std::string(2 << 20, 'b'));
  publish("2.0.0");
  startServer();
  const std::string folder = installDir();
  // Binding the folder onto itself makes it a mount of its own, which can turn read-only without
  // the rest of the temporary folder. It takes two calls because Linux ignores MS_RDONLY on the
  // first bind. Unlike permission bits, a read-only mount stops root too.
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  // Recorded before the remount, so a failed assertion there still gets the bind undone.
  mounts.push_back(folder);
  ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);

  auto app = makeApp(origin);
  app->checkAll();
  // Checking only needs to read the folder, so the update is still found.
  ASSERT_EQ(progressOf(*app).State, ProgressState::UpdateAvailable);
  ASSERT_TRUE(app->startInstallOrRepair(false));
  auto failed = waitForJob(*app);
  EXPECT_EQ(failed.State, ProgressState::Error);
  // Found before any download, by the job's check of its folder.
  EXPECT_TRUE(failed.Error.starts_with("нет доступа на запись в папку установки «" + folder + "»: ")) << failed.Error;
  // The first letter is left out so that either case of it matches.
  EXPECT_NE(failed.Error.find("ead-only file system"), std::string::npos) << failed.Error;
  EXPECT_EQ(readFile(folder + "/data/a.pak"), std::string(2 << 20, 'a'));
  EXPECT_EQ(updater::ReadInstalledState(folder)->Version, "1.0.0");

  // Writable again: the update goes through.
  ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT, nullptr), 0) << std::strerror(errno);
  app->checkAll();
  ASSERT_TRUE(app->startInstallOrRepair(false));
  auto done = waitForJob(*app);
  EXPECT_EQ(done.State, ProgressState::Ready) << done.Error;
  EXPECT_EQ(readFile(folder + "/data/a.pak"), std::string(2 << 20, 'b'));
}

TEST_F(DiskFaults, SettingsFileThatIsAFolderOrCannotBeReadLeavesTheDefaults) {
  const std::string settingsPath = temp.file("data/launcher.json");
  // The cases run in order on the same path, so each spoil first removes what the one before left.
  struct Case {
    std::string name;
    std::function<void()> spoil;
  } cases[] = {
      {"a folder",
       [&] {
         fs::remove(settingsPath);
         writeFile(settingsPath + "/keep.txt", "kept");
       }},
      {"a link to itself",
       [&] {
         fs::remove_all(settingsPath);
         // The target is relative to the link's own folder, so the link resolves to itself and
         // opening it fails.
         fs::create_symlink("launcher.json", settingsPath);
       }},
      // Named pipes, here and as the installed state, must not hang the start.
      {"a named pipe",
       [&] {
         fs::remove_all(settingsPath);
         // Opening a pipe for reading normally blocks until a writer comes, and none does here.
         ASSERT_EQ(::mkfifo(settingsPath.c_str(), 0600), 0);
         fs::create_directories(installDir());
         ASSERT_EQ(::mkfifo((installDir() + "/.dv_installed.json").c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    c.spoil();
    auto app = makeApp("http://127.0.0.1:1");
    {
      std::lock_guard lock(app->mu);
      EXPECT_EQ(access(app).settings.Channel, "release") << c.name;
      EXPECT_EQ(access(app).settings.InstallDir, installDir()) << c.name;
      // SetUp wrote false, so true shows that the default is in use and not an earlier value.
      EXPECT_TRUE(access(app).settings.AutoUpdateGame) << c.name;
      access(app).settings.Channel = "beta";
      app->saveSettingsLocked();  // must not fail loudly or destroy what stands there
    }
    if (c.name == "a folder") {
      EXPECT_EQ(readFile(settingsPath + "/keep.txt"), "kept");
    }
    // Clears a temporary file that the save may have left beside the path; removing an absent one
    // is no error.
    fs::remove(settingsPath + ".tmp");
  }
}

}  // namespace
}  // namespace dv::launcher
