// A check against an install of a real game's size: ten 4 GiB files and the program, made as
// sparse files so that the test costs no disk.
#include <filesystem>

#include <gtest/gtest.h>

#include "core/text.h"
#include "support/app_access.h"
#include "support/release_fixture.h"
#include "support/signing.h"
#include "support/sparse_install.h"
#include "updater/verified_cache.h"

namespace dv::launcher {
namespace {

using updater::ProgressState;

namespace fs = std::filesystem;

using testing::kSparseParts;
using testing::kSparsePartSize;
using testing::kZeroPartDigest;

class LargeInstall : public testing::ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    const updater::ReleaseManifest manifest = testing::makeSparseInstall(installDir());
    auto seed = platform::base64Decode(trimSpace(testing::readFile(keyFile())));
    ASSERT_TRUE(seed);
    testing::ReleaseKey key{*seed, publicKey};
    testing::writeFile(repo() + "/manifests/release.json",
                       key.signedEnvelope("manifest", writeJson(updater::toJson(manifest))));
    startServer();
  }

  // Runs one check and returns the CPU time the whole process spent on it.
  double check(LauncherApp& app) {
    const double before = testing::processCpuSeconds();
    app.checkAll();
    return testing::processCpuSeconds() - before;
  }
  static void expectReadyWithNothingToFetch(LauncherApp& app) {
    std::lock_guard lock(app.mu);
    EXPECT_EQ(access(app).progress.State, ProgressState::Ready);
    EXPECT_EQ(access(app).progress.Phase, "Установлена последняя версия 1.0.0");
    ASSERT_TRUE(access(app).manifestSummary);
    EXPECT_EQ(access(app).manifestSummary->DownloadBytes, 0);
    EXPECT_EQ(access(app).manifestSummary->TotalBytes, kSparseParts * kSparsePartSize + 17);
    EXPECT_FALSE(access(app).dlCancel) << "a job was started";
    EXPECT_EQ(access(app).autoUpdateTried, "");
  }
  // Waits, bounded, for the background verification to end.
  static bool verificationEnded(LauncherApp& app) {
    for (int i = 0; i < 9000; ++i) {
      {
        std::lock_guard lock(app.mu);
        if (!access(app).verifyCancel) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

TEST_F(LargeInstall, AnIntactInstallIsReadyAtOnceAndLaterChecksReadOnlyWhatChanged) {
  auto app = makeApp(origin);
  // The first check reads what its deadline allows; the installed state already names the
  // release, so it says "ready" and leaves the rest to the background.
  const double start = testing::processCpuSeconds();
  check(*app);
  expectReadyWithNothingToFetch(*app);
  ASSERT_TRUE(verificationEnded(*app));
  // Reading the whole install once, in the check and then in the background.
  const double wholeInstall = testing::processCpuSeconds() - start;
  ASSERT_TRUE(fs::exists(installDir() + "/" + updater::kVerifiedCacheFile));

  // The bounds are generous: they catch a check that reads the install again, not a busy machine.
  const double second = check(*app);
  expectReadyWithNothingToFetch(*app);
  EXPECT_LT(second, 2.0) << "a check of the unchanged install read its content";

  // A file with a new modification time is read again, alone.
  const std::string touched = installDir() + "/data/part3.pak";
  auto before = platform::fileStamp(touched);
  ASSERT_TRUE(before);
  ASSERT_TRUE(testing::setModifiedNs(touched, before->modifiedNs + 1'000'000'000));
  const double third = check(*app);
  expectReadyWithNothingToFetch(*app);
  EXPECT_LT(third, wholeInstall / 3) << "more than the touched file was read";
  updater::VerifiedCache cache;
  cache.load(installDir());
  EXPECT_EQ(cache.digest("data/part3.pak", *platform::fileStamp(touched)), kZeroPartDigest)
      << "the touched file was not read and remembered";
}

}  // namespace
}  // namespace dv::launcher
