// Updates through binary patches against the real update server: the patch made from the
// installed release is chosen, and every broken or hostile patch ends in the whole file.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "platform/crypto.h"
#include "support/faulty_server.h"
#include "support/patch_frames.h"
#include "support/release_fixture.h"
#include "updater/installed_state.h"
#include "updater/pipeline.h"

namespace dv::launcher {
namespace {

using updater::ProgressState;

using namespace std::chrono_literals;
using testing::readFile;
using testing::writeFile;

using dv::testing::incompressible;

// Three releases of one game; the big archive changes in a few places each time, and 1.0.1 and
// 1.0.2 carry patches from every earlier release.
class PatchUpdate : public testing::ReleaseFixture {
 protected:
  // Guards fetched, which the server's request callback fills while a test may be reading or
  // clearing it.
  std::mutex mutex;
  std::multiset<std::string> fetched;          // routes of /files requests
  std::map<std::string, std::string> archive;  // version -> data/big.pak

  void SetUp() override {
    ReleaseFixture::SetUp();
    std::string big = incompressible(2 << 20, 1);
    for (const std::string version : {"1.0.0", "1.0.1", "1.0.2"}) {
      if (version != "1.0.0") {
        // A new block in the middle shifts everything after it; a few scattered rewrites.
        big.insert(big.size() / 3, incompressible(200 * 1024, static_cast<uint32_t>(version.back())));
        // Replacing 100 bytes by 100 keeps the size, so the step stays fixed and five places
        // change, e.g. 5000, 465390 and on to 1846560 in the 2,301,952-byte archive of 1.0.1.
        for (size_t at = 5000; at + 100 < big.size(); at += big.size() / 5)
          big.replace(at, 100, incompressible(100, static_cast<uint32_t>(at)));
      }
      archive[version] = big;
      writeFile(gameSource() + "/DV Varer.exe", "#!/bin/sh\n");
      writeFile(gameSource() + "/data/big.pak", big);
      writeFile(gameSource() + "/data/notes.txt", "notes of " + version);
      std::vector<std::string> earlier;
      // The current version is already in the map and must be skipped. 1.0.0 thus gets no patch
      // sources, 1.0.1 gets one and 1.0.2 gets two.
      for (const auto& [old, content] : archive)
        if (old != version) earlier.push_back(temp.file("releases/" + old));
      publish(version, "release", false, earlier);
      std::filesystem::create_directories(temp.file("releases"));
      // The copy must be taken before the next round overwrites the source folder. Later releases
      // are patched from it, and installRelease lays it out as an installation.
      std::filesystem::copy(gameSource(), temp.file("releases/" + version), std::filesystem::copy_options::recursive);
    }
    server::ServerOptions options;
    options.onRequest = [this](const std::string&, const std::string& route) {
      std::lock_guard lock(mutex);
      if (route.starts_with("/files/")) fetched.insert(route);
    };
    startServer(options);
  }

  // The install folder as a finished install of `version` leaves it.
  void installRelease(const std::string& version) {
    // Clearing the folder first keeps staged files and state of an earlier case out of the next
    // one.
    std::filesystem::remove_all(installDir());
    std::filesystem::copy(temp.file("releases/" + version), installDir(), std::filesystem::copy_options::recursive);
    writeFile(installDir() + "/.dv_installed.json", "{\"product\":\"dvvarer\",\"version\":\"" + version + "\"}");
  }

  updater::ReleaseManifest latest() {
    auto manifest = engine()->FetchSignedManifest(Context(), origin, "release", "");
    EXPECT_TRUE(manifest) << manifest.error().message();
    return *manifest;
  }

  // The reference points into the caller's manifest: edits through it change what is later planned
  // or installed, and it is valid only as long as that manifest lives.
  static updater::FileEntry& entryOf(updater::ReleaseManifest& manifest, const std::string& path) {
    for (auto& entry : manifest.Files)
      if (entry.Path == path) return entry;
    throw std::runtime_error("no entry " + path);
  }

  struct Run {
    Status result;
    updater::Progress last;
    // Kept apart from the last progress, which by the end belongs to another state, so that the
    // total shown during the download can be checked too.
    int64_t lastDownloadingTotal = 0;
  };
  Run update(const updater::ReleaseManifest& manifest) {
    Run run;
    {
      // Counts start afresh for this run. The lock ends before the update starts, since the
      // request callback needs the same mutex while the update waits for its answers.
      std::lock_guard lock(mutex);
      fetched.clear();
    }
    auto [plan, result] =
        engine()->InstallOrUpdate(Context(), origin, installDir(), "", manifest, [&](const updater::Progress& p) {
          if (p.State == ProgressState::Downloading) run.lastDownloadingTotal = p.BytesTotal;
          // An over-long body is counted up to the chunk that passed its size, then taken back.
          if (p.BytesTotal > 0) {
            EXPECT_LE(p.BytesDone, p.BytesTotal + 64 * 1024) << p.State;
          }
          run.last = p;
        });
    run.result = result;
    return run;
  }
  size_t fetches(const std::string& route) {
    std::lock_guard lock(mutex);
    // A multiset keeps repeated requests, so a file fetched twice counts as 2 and fails a check
    // for exactly one.
    return fetched.count(route);
  }
};

TEST_F(PatchUpdate, ThePatchFromTheInstalledReleaseIsChosenAndCounted) {
  const std::string wanted = platform::sha256Hex(archive["1.0.2"]);
  struct Case {
    const char* installed;
    bool patched;
  };
  for (const auto& c : {Case{"1.0.0", true}, Case{"1.0.1", true}, Case{"damaged", false}}) {
    SCOPED_TRACE(c.installed);
    installRelease(c.patched ? c.installed : "1.0.1");
    // Cutting the first 1000 bytes leaves an archive that matches no patch's base, while the state
    // file still says 1.0.1. The choice must therefore follow the file's real content, not the
    // recorded version.
    if (!c.patched) writeFile(installDir() + "/data/big.pak", archive["1.0.1"].substr(1000));
    auto manifest = latest();
    const auto& big = entryOf(manifest, "data/big.pak");
    ASSERT_EQ(big.Patches.size(), 2u);

    // Planned before the update runs, because afterwards the folder would already match the
    // manifest and there would be nothing to compare.
    auto plan = engine()->PlanDelta(Context(), installDir(), manifest);
    ASSERT_TRUE(plan);
    int64_t expectedSize = 0;
    std::optional<updater::FilePatch> chosen;
    for (size_t i = 0; i < plan->ToDownload.size(); ++i) {
      if (plan->ToDownload[i].Path == "data/big.pak") chosen = plan->Patches[i];
      expectedSize += plan->Patches[i] ? plan->Patches[i]->Size : plan->ToDownload[i].Size;
    }
    EXPECT_EQ(plan->DownloadSize, expectedSize);
    if (c.patched) {
      ASSERT_TRUE(chosen);
      EXPECT_EQ(chosen->FromSHA256, platform::sha256Hex(archive[c.installed]));
      // From 1.0.0 the patch must carry two inserted blocks of 200 KiB, about 410 KB with the
      // rewrites; a quarter of the 2,506,752-byte archive is 626,688.
      EXPECT_LT(chosen->Size, big.Size / 4);
    } else {
      EXPECT_FALSE(chosen);
    }

    auto run = update(manifest);
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_EQ(platform::sha256Hex(readFile(installDir() + "/data/big.pak")), wanted);
    EXPECT_EQ(run.last.State, ProgressState::Ready);
    // The final total must still be the planned one: a patched file counts with its patch's size
    // from the plan to the end.
    EXPECT_EQ(run.last.BytesTotal, plan->DownloadSize);
    EXPECT_EQ(run.lastDownloadingTotal, plan->DownloadSize);
    EXPECT_EQ(fetches(big.URL), c.patched ? 0u : 1u);
    if (chosen) {
      EXPECT_EQ(fetches(chosen->URL), 1u);
    }
    EXPECT_FALSE(std::filesystem::exists(installDir() + "/.dv_staging"));
    EXPECT_EQ(updater::ReadInstalledState(installDir())->Version, "1.0.2");
  }
}

TEST_F(PatchUpdate, EveryBrokenOrHostilePatchEndsInTheWholeFile) {
  testing::FaultyServer endless("");
  const std::string wanted = archive["1.0.2"];
  // A body stored on the update server under its own digest, as patches are.
  auto store = [&](const std::string& body) {
    // The body is named by its true digest, so it passes the download's hash check and the fault
    // shows only when it is decoded or its output is checked.
    std::string digest = platform::sha256Hex(body);
    writeFile(repo() + "/files/" + digest, body);
    return digest;
  };
  const std::string fromOther = [&] {
    // A real patch, but from 1.0.1's archive, while 1.0.0's is installed.
    auto manifest = latest();
    for (const auto& patch : entryOf(manifest, "data/big.pak").Patches)
      if (patch.FromSHA256 == platform::sha256Hex(archive["1.0.1"])) return readFile(repo() + "/files/" + patch.SHA256);
    return std::string();
  }();
  // An empty body means "use the manifest's own patch" in the cases below, so a failed search here
  // would quietly turn that case into a normal update.
  ASSERT_FALSE(fromOther.empty());
  std::string flipped = wanted;
  // One changed bit keeps the length right, so only a check of the output's content can reject it.
  flipped[wanted.size() / 2] ^= 1;

  struct Case {
    const char* name;
    std::string body;          // served as the patch; empty: the manifest's own patch
    bool wrongDigest = false;  // the manifest lists another digest for it
    bool endlessBody = false;
  };
  const Case cases[] = {
      {"wrong sha256", "", true},
      {"a patch for another base", fromOther},
      {"output too long", testing::rawFrame(wanted + "more", 22, false)},
      {"output wrong", testing::rawFrame(flipped, 22, true)},
      {"truncated", "half"},
      {"endless body", "", false, true},
      // Decodes to exactly the right file, but asks for a window beyond the budget.
      {"window beyond the budget", testing::rawFrame(wanted, 23, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installRelease("1.0.0");
    // A fresh manifest for each case, as the edits below change it in place.
    auto manifest = latest();
    auto& big = entryOf(manifest, "data/big.pak");
    updater::FilePatch* patch = nullptr;
    // Only the patch from the installed 1.0.0 is altered. The one from 1.0.1 stays intact but has
    // no matching base here, so it cannot step in.
    for (auto& candidate : big.Patches)
      if (candidate.FromSHA256 == platform::sha256Hex(archive["1.0.0"])) patch = &candidate;
    ASSERT_TRUE(patch);
    // "half" is a marker: the real patch is known only once the manifest is read. Its first half
    // is stored with its own size and digest, so the download succeeds and the decoder meets the
    // cut.
    std::string body =
        c.body == "half" ? readFile(repo() + "/files/" + patch->SHA256).substr(0, patch->Size / 2) : c.body;
    if (!body.empty()) {
      patch->SHA256 = store(body);
      patch->URL = "/files/" + patch->SHA256;
      patch->Size = static_cast<int64_t>(body.size());
    }
    // Only the digest changes; the URL still leads to the real patch, which arrives whole and must
    // then be refused.
    if (c.wrongDigest) patch->SHA256 = platform::sha256Hex("another patch");
    // The size and digest stay those of the real patch, so the download has to stop by the listed
    // size; this body has no end to wait for.
    if (c.endlessBody) patch->URL = endless.url("/endless");
    const int64_t patchSize = patch->Size;

    auto run = update(manifest);
    // A refused patch must not fail the update, only cost the extra download.
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_TRUE(readFile(installDir() + "/data/big.pak") == wanted);
    EXPECT_EQ(readFile(installDir() + "/data/notes.txt"), "notes of 1.0.2");
    EXPECT_EQ(fetches(big.URL), 1u) << "the whole file was not fetched";
    // The whole file joined the total; the patch's share is at most its size.
    EXPECT_GE(run.last.BytesTotal, big.Size);
    // The 64 spare bytes leave room for notes.txt, which is 14 bytes long in this release.
    EXPECT_LE(run.last.BytesTotal, big.Size + patchSize + 64);
    EXPECT_EQ(run.last.State, ProgressState::Ready);
    EXPECT_FALSE(std::filesystem::exists(installDir() + "/.dv_staging"));
  }
}

TEST_F(PatchUpdate, UnusablePatchesAreIgnored) {
  installRelease("1.0.0");
  auto manifest = latest();
  auto& big = entryOf(manifest, "data/big.pak");
  struct Case {
    const char* name;
    // Gets the file's entry as well, because one case sets the patch's size relative to the
    // file's.
    void (*spoil)(updater::FilePatch&, const updater::FileEntry&);
  };
  const Case cases[] = {
      {"unknown format", [](updater::FilePatch& p, const updater::FileEntry&) { p.Format = "bsdiff"; }},
      {"base over 2 GiB",
       [](updater::FilePatch& p, const updater::FileEntry&) { p.FromSize = (int64_t{1} << 31) + 1; }},
      {"not smaller than the file", [](updater::FilePatch& p, const updater::FileEntry& e) { p.Size = e.Size; }},
      {"digest that is no digest", [](updater::FilePatch& p, const updater::FileEntry&) { p.SHA256 = "../../x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils its own copy, so one fault cannot hide the effect of the next.
    auto spoiled = manifest;
    auto& entry = entryOf(spoiled, "data/big.pak");
    // Both patches are spoiled, so the planner has no good one left to choose. It must still
    // succeed and plan whole files.
    for (auto& patch : entry.Patches) c.spoil(patch, entry);
    auto plan = engine()->PlanDelta(Context(), installDir(), spoiled);
    ASSERT_TRUE(plan);
    for (size_t i = 0; i < plan->ToDownload.size(); ++i) EXPECT_FALSE(plan->Patches[i]) << plan->ToDownload[i].Path;
  }
  (void)big;
}

TEST_F(PatchUpdate, APausedPatchDownloadResumes) {
  installRelease("1.0.0");
  writeFile(temp.file("data/launcher.json"),
            R"({"autoUpdateGame":false,"desktopShortcut":false,"startShortcut":false})");
  auto app = makeApp(origin);
  app->checkAll();
  auto checked = progressOf(*app);
  // Automatic updates are off in the settings written above, so the check stops here and the test
  // itself decides when the download starts.
  ASSERT_EQ(checked.State, ProgressState::UpdateAvailable);
  auto plan = engine()->PlanDelta(Context(), installDir(), latest());
  ASSERT_TRUE(plan);
  EXPECT_EQ(checked.BytesTotal, plan->DownloadSize);  // the check counts the patch, not the file

  auto waitForJob = [&] { return waitForJobOf(*app); };
  // At this rate the patch of about 410 KB takes over ten seconds, which leaves time to pause in
  // the middle of it.
  app->engine->SetSpeedLimitKBps(32);
  ASSERT_TRUE(app->startInstallOrRepair(false));
  // Waits for 64 KiB, about two seconds at the limit, and gives up after 400 * 20 ms = 8 s.
  for (int i = 0; i < 400 && progressOf(*app).BytesDone < 64 * 1024; ++i) std::this_thread::sleep_for(20ms);
  app->pauseDownload();
  // The job must have ended before the staging folder is read, or the partial file could still be
  // growing.
  auto paused = waitForJob();
  ASSERT_EQ(paused.State, ProgressState::Paused);
  int64_t patchBytes = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(installDir() + "/.dv_staging"))
    if (item.path().extension() == ".dvpatch") patchBytes = static_cast<int64_t>(item.file_size());
  ASSERT_GT(patchBytes, 0) << "no partial patch to resume";
  // The installed archive is the patch's base, so it must stay untouched until the patched file is
  // complete; otherwise the resumed patch would have nothing to apply to.
  EXPECT_EQ(readFile(installDir() + "/data/big.pak"), archive["1.0.0"]) << "the old file changed before the move";

  app->engine->SetSpeedLimitKBps(0);
  ASSERT_TRUE(app->startInstallOrRepair(false));
  // The first progress of the second run already includes the bytes on disk; a restart from zero
  // would report less.
  EXPECT_GE(firstBytesDoneOf(*app), patchBytes);
  EXPECT_EQ(waitForJob().State, ProgressState::Ready);
  EXPECT_TRUE(readFile(installDir() + "/data/big.pak") == archive["1.0.2"]);
  auto manifest = latest();
  // Nothing clears the counts in this test, so zero covers both runs: neither the pause nor the
  // resume fell back to the whole file.
  EXPECT_EQ(fetches(entryOf(manifest, "data/big.pak").URL), 0u);
}

}  // namespace
}  // namespace dv::launcher
