// The order in which an install, the settings and the launcher's own swap reach the disk: every
// file's data is flushed before anything names it, and every rename that the installed state
// relies on is flushed before the state's own rename. Recorded through the platform's seam,
// while the real flushes happen.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/app_access.h"
#include "support/disk_steps.h"
#include "support/patch_frames.h"
#include "support/release_fixture.h"
#include "updater/installed_state.h"

namespace dv::launcher {
namespace {

using namespace std::chrono_literals;
using platform::DiskStep;
using testing::DiskStepRecord;
using testing::findRenameOnto;
using testing::findStep;
using testing::writeFile;

// A file replaced through ".tmp": its data flushed, then the rename, then its folder.
void expectDurableReplace(const std::vector<DiskStepRecord>& steps, const std::string& path) {
  long rename = findRenameOnto(steps, path);
  ASSERT_GE(rename, 0) << "no rename onto " << path;
  EXPECT_EQ(steps[rename].path, path + ".tmp");
  long flush = findStep(steps, DiskStep::FlushFile, path + ".tmp");
  EXPECT_GE(flush, 0) << path << ".tmp never flushed";
  EXPECT_LT(flush, rename) << path << ".tmp flushed after its rename";
  EXPECT_GE(findStep(steps, DiskStep::FlushFolder, platform::parentDir(path), {}, rename), 0)
      << "the folder of " << path << " not flushed after the rename";
}

class DurableWrites : public testing::ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    // 1.0.1 rebuilds data/big.pak from a patch against 1.0.0's, and changes a file in a new folder.
    std::string big = testing::incompressible(2 << 20, 7);
    writeFile(gameSource() + "/DV Varer.exe", "#!/bin/sh\n");
    writeFile(gameSource() + "/data/big.pak", big);
    writeFile(gameSource() + "/data/maps/first.map", "map of 1.0.0");
    publish("1.0.0");
    std::filesystem::create_directories(temp.file("releases"));
    std::filesystem::copy(gameSource(), temp.file("releases/1.0.0"), std::filesystem::copy_options::recursive);
    big.replace(big.size() / 2, 4096, testing::incompressible(4096, 8));
    writeFile(gameSource() + "/data/big.pak", big);
    writeFile(gameSource() + "/data/maps/first.map", "map of 1.0.1");
    publish("1.0.1", "release", false, {temp.file("releases/1.0.0")});
    startServer();
  }
};

// A fresh install downloads every file; an update over 1.0.0 rebuilds the archive from a patch.
TEST_F(DurableWrites, EveryFileAndItsRenameReachTheDiskBeforeTheStateNamesIt) {
  struct Case {
    const char* name;
    bool over100;
  };
  for (const Case& c : {Case{"fresh install", false}, Case{"patch update over 1.0.0", true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(installDir());
    if (c.over100) {
      std::filesystem::copy(temp.file("releases/1.0.0"), installDir(), std::filesystem::copy_options::recursive);
      writeFile(installDir() + "/.dv_installed.json", "{\"product\":\"dvvarer\",\"version\":\"1.0.0\"}");
    }
    auto manifest = engine()->FetchSignedManifest(Context(), origin, "release", "");
    ASSERT_TRUE(manifest) << manifest.error().message();

    testing::DiskStepRecorder recorder;
    auto [plan, result] = engine()->InstallOrUpdate(Context(), origin, installDir(), "", *manifest, {});
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(plan);
    auto steps = recorder.steps();
    ASSERT_EQ(updater::ReadInstalledState(installDir())->Version, "1.0.1");

    const std::string stateFile = installDir() + "/" + updater::kInstalledStateFile;
    expectDurableReplace(steps, stateFile);
    long stateRename = findRenameOnto(steps, stateFile);
    bool patched = false;
    for (size_t j = 0; j < plan->ToDownload.size(); ++j) {
      const auto& entry = plan->ToDownload[j];
      SCOPED_TRACE(entry.Path);
      patched |= plan->Patches[j].has_value();
      const std::string destination = installDir() + "/" + entry.Path;
      long move = findRenameOnto(steps, destination);
      ASSERT_GE(move, 0);
      EXPECT_LT(move, stateRename);
      long flush = findStep(steps, DiskStep::FlushFile, steps[move].path);
      EXPECT_GE(flush, 0) << "moved without a flush";
      EXPECT_LT(flush, move);
      long folder = findStep(steps, DiskStep::FlushFolder, platform::parentDir(destination), {}, move);
      EXPECT_GE(folder, 0) << "its folder not flushed after the move";
      EXPECT_LT(folder, stateRename);
    }
    EXPECT_EQ(patched, c.over100);
    // A folder made for the install is an entry of its parent, which must last as well.
    long maps = findRenameOnto(steps, installDir() + "/data/maps/first.map");
    EXPECT_GE(findStep(steps, DiskStep::FlushFolder, installDir() + "/data", {}, maps), 0);
    if (c.over100) {
      // The state set aside before the moves is off its name on the disk before the first one.
      long setAside = findRenameOnto(steps, stateFile + ".applying");
      ASSERT_GE(setAside, 0);
      long flushed = findStep(steps, DiskStep::FlushFolder, installDir(), {}, setAside);
      EXPECT_LT(flushed, findRenameOnto(steps, installDir() + "/data/big.pak"));
    }
    // The verified-hash cache goes through the same replace.
    expectDurableReplace(steps, installDir() + "/" + updater::kVerifiedCacheFile);
  }
}

TEST_F(DurableWrites, TheSettingsFileIsFlushedBeforeItsRename) {
  testing::DiskStepRecorder recorder;
  auto app = makeApp(origin);
  {
    std::lock_guard lock(app->mu);
    access(app).settings.AuthToken = "a session";
    app->saveSettingsLocked();
  }
  expectDurableReplace(recorder.steps(), app->configPath);
}

}  // namespace
}  // namespace dv::launcher
