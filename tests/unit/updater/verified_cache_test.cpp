/*
 * Checks when a delta plan may rely on remembered digests instead of reading files. A
 * VerifiedCache ties a file's digest to its stamp: size, modification and change times, volume and
 * file number. PlanDelta consults it according to the Hashing mode and adds the digests it
 * computes. The fixture plans over real files in a temporary folder, and the counts of skipped,
 * corrupted, missing and unverified files tell what the plan did. Saving, loading and damaged
 * cache files are covered as well.
 */
#include "updater/verified_cache.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/system.h"
#include "support/portable.h"
#include "support/temp_dir.h"
#include "updater/engine.h"

namespace dv::updater {
namespace {

namespace fs = std::filesystem;

// Size and digest come from the given content, not from the disk, so a test can ask for something
// other than what the file holds. The URL is a filler, as planning downloads nothing.
FileEntry entryFor(std::string path, std::string_view content) {
  return FileEntry{
      std::move(path), static_cast<int64_t>(content.size()), platform::sha256Hex(content), "/files/x", false, {}};
}

class VerifiedCacheTest : public ::testing::Test {
 protected:
  dv::testing::TempDir dir;
  Engine engine;
  ReleaseManifest manifest;

  // The cache is passed by pointer because the plan also records into it; callers look at
  // changed() and digest() afterwards.
  Result<DeltaPlan> plan(VerifiedCache& cache, Hashing hashing) {
    return engine.PlanDelta(Context(), dir.path(), manifest, nullptr, {.cache = &cache, .hashing = hashing});
  }
};

// The file holds "AAAA" while the manifest wants "BBBB" of the same size, and the cache claims
// the file holds "BBBB". So a plan that trusts the cache skips the file, and one that reads it
// finds it corrupted: the verdict tells which of the two the plan did.
TEST_F(VerifiedCacheTest, AnEntryIsTrustedOnlyWhileEveryPartOfTheStampHolds) {
  struct Case {
    const char* name;
    Hashing hashing;
    // Changes the file after the cache was recorded; the content stays "AAAA".
    std::function<void(const std::string& file, const platform::FileStamp& before)> change;
    bool trusted;
  };
  auto keepsSizeAndModified = [](const std::string& file, const platform::FileStamp& before) {
    // Runs after the file was changed, because writing sets a new modification time that has to be
    // put back. The checks that follow prove that size and time match again, leaving only the
    // other parts of the stamp to reveal the change.
    ASSERT_TRUE(dv::testing::setModifiedNs(file, before.modifiedNs));
    auto after = platform::fileStamp(file);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size, before.size);
    EXPECT_EQ(after->modifiedNs, before.modifiedNs) << "the fixture must keep the modification time";
  };
  const Case cases[] = {
      {"unchanged", Hashing::UseCache, nullptr, true},
      {"unchanged, but a repair reads every file", Hashing::Everything, nullptr, false},
      {"unchanged, while the game runs", Hashing::Never, nullptr, true},
      {"a new modification time", Hashing::UseCache,
       [](const std::string& file, const platform::FileStamp& before) {
         // One second is added, a step large enough to show on file systems with coarse
         // timestamps.
         ASSERT_TRUE(dv::testing::setModifiedNs(file, before.modifiedNs + 1'000'000'000));
       },
       false},
      {"rewritten in place, size and modification time restored: a new change time", Hashing::UseCache,
       [&](const std::string& file, const platform::FileStamp& before) {
         dir.write("game.pak", "AAAA");
         keepsSizeAndModified(file, before);
         // Makes sure the fixture really produced a new change time; without one the case would
         // prove nothing.
         EXPECT_NE(platform::fileStamp(file)->changedNs, before.changedNs);
       },
       false},
      {"another file put in its place, size and modification time restored", Hashing::UseCache,
       [&](const std::string& file, const platform::FileStamp& before) {
         // Made before the old one goes, so it cannot get the old file's number back.
         dir.write("replacement", "AAAA");
         // Renaming moves a different file onto the old name, so path, content, size and
         // modification time agree and the file number differs.
         fs::rename(dir.file("replacement"), file);
         keepsSizeAndModified(file, before);
         EXPECT_NE(platform::fileStamp(file)->fileId, before.fileId);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is written anew for each case, since earlier ones altered or replaced it. The stamp
    // is taken before the change, so the cache describes the earlier state.
    const std::string file = dir.write("game.pak", "AAAA");
    manifest.Files = {entryFor("game.pak", "BBBB")};
    auto stamp = platform::fileStamp(file);
    ASSERT_TRUE(stamp);
    VerifiedCache cache;
    cache.record("game.pak", *stamp, manifest.Files[0].SHA256);
    // An empty function means no change, and such cases also skip the wait.
    if (c.change) {
      // Change times tick coarsely: let one pass so that a change can show.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      c.change(file, *stamp);
    }
    auto planned = plan(cache, c.hashing);
    ASSERT_TRUE(planned) << planned.error().message();
    EXPECT_EQ(planned->Skipped.size(), c.trusted ? 1u : 0u);
    EXPECT_EQ(planned->Corrupted, c.trusted ? 0 : 1);
    // A cache hit counts as verified even in the Never mode, so nothing is reported as unverified.
    EXPECT_EQ(planned->Unverified, 0);
  }
}

TEST_F(VerifiedCacheTest, WithoutHashingAFileTheCacheDoesNotKnowIsJudgedBySizeAlone) {
  dir.write("right-size.pak", "AAAA");
  dir.write("wrong-size.pak", "AAAAAA");
  // The manifest wants four bytes for both files on disk. The first has four and is accepted
  // unread, the second has six and is corrupted by size alone, and the third does not exist.
  manifest.Files = {entryFor("right-size.pak", "BBBB"), entryFor("wrong-size.pak", "BBBB"), entryFor("missing", "x")};
  VerifiedCache cache;
  auto planned = plan(cache, Hashing::Never);
  ASSERT_TRUE(planned) << planned.error().message();
  ASSERT_EQ(planned->Skipped.size(), 1u);
  EXPECT_EQ(planned->Skipped[0].Path, "right-size.pak");
  EXPECT_EQ(planned->Unverified, 1);
  // Counts the bytes accepted without a check, here the four of right-size.pak.
  EXPECT_EQ(planned->UnverifiedSize, 4);
  EXPECT_EQ(planned->Corrupted, 1);
  EXPECT_EQ(planned->Missing, 1);
  EXPECT_FALSE(cache.changed()) << "nothing was read, so nothing is known";
}

TEST_F(VerifiedCacheTest, WhatAPlanHashesIsKeptAcrossASaveAndALoad) {
  const std::string file = dir.write("data/game.pak", "game data");
  // "damaged!" and "original" both have eight bytes, so the size cannot tell them apart and only
  // hashing finds the damage.
  dir.write("data/other.pak", "damaged!");
  manifest.Files = {entryFor("data/game.pak", "game data"), entryFor("data/other.pak", "original")};
  VerifiedCache cache;
  auto first = plan(cache, Hashing::UseCache);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(cache.changed());
  ASSERT_TRUE(cache.save(dir.path()));
  EXPECT_FALSE(cache.changed());
  // No temporary file may remain beside the cache after a successful save.
  EXPECT_FALSE(fs::exists(dir.file(std::string(kVerifiedCacheFile) + ".tmp")));

  // A fresh object, so whatever it knows can only have come from the saved file.
  VerifiedCache loaded;
  loaded.load(dir.path());
  EXPECT_EQ(loaded.digest("data/game.pak", *platform::fileStamp(file)), manifest.Files[0].SHA256);
  // A damaged file's own digest is kept too: the next plan knows it without reading it.
  EXPECT_EQ(loaded.digest("data/other.pak", *platform::fileStamp(dir.file("data/other.pak"))),
            platform::sha256Hex("damaged!"));
  auto second = plan(loaded, Hashing::UseCache);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Skipped.size(), 1u);
  EXPECT_EQ(second->Corrupted, 1);
  // Still unchanged after planning: both verdicts came from loaded digests and no new one was
  // recorded.
  EXPECT_FALSE(loaded.changed());
}

TEST_F(VerifiedCacheTest, AnUnusableCacheFileMeansHashingNeverAnError) {
  const std::string file = dir.write("game.pak", "AAAA");
  auto stamp = platform::fileStamp(file);
  ASSERT_TRUE(stamp);
  const std::string digest = platform::sha256Hex("AAAA");
  // The entry carries the file's real stamp, because a digest is returned only if the stored stamp
  // matches the current one.
  const std::string good = "{\"path\":\"game.pak\",\"size\":4,\"modifiedNs\":" + std::to_string(stamp->modifiedNs) +
                           ",\"volume\":" + std::to_string(stamp->volume) +
                           ",\"fileId\":" + std::to_string(stamp->fileId) +
                           ",\"changedNs\":" + std::to_string(stamp->changedNs) + ",\"sha256\":\"" + digest + "\"}";
  struct Case {
    const char* name;
    std::string text;  // empty: no file
    bool known;
  };
  // A wrong or absent format number discards the whole file, while unreadable entries are dropped
  // singly: the mistyped one and the 7 do not take the good entry with them.
  const Case cases[] = {
      {"a good file", "{\"format\":1,\"files\":[" + good + "]}", true},
      {"missing", "", false},
      {"not JSON", "{\"format\":1,\"files\":[", false},
      {"another format", "{\"format\":2,\"files\":[" + good + "]}", false},
      {"no format", "{\"files\":[" + good + "]}", false},
      {"files not a list", "{\"format\":1,\"files\":{}}", false},
      {"a damaged entry beside a good one",
       "{\"format\":1,\"files\":[{\"path\":\"game.pak\",\"size\":\"4\"}," + good + ",7]}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. Removing a file that does not exist is no error, so the
    // first round passes too.
    fs::remove(dir.file(kVerifiedCacheFile));
    if (!c.text.empty()) dir.write(kVerifiedCacheFile, c.text);
    VerifiedCache cache;
    cache.load(dir.path());
    EXPECT_EQ(cache.digest("game.pak", *stamp).has_value(), c.known);
    manifest.Files = {entryFor("game.pak", "AAAA")};
    auto planned = plan(cache, Hashing::UseCache);
    ASSERT_TRUE(planned) << planned.error().message();
    // The outcome is the same with or without a usable cache: the content matches the manifest, so
    // the file is skipped either from its known digest or after hashing.
    EXPECT_EQ(planned->Skipped.size(), 1u);
  }
}

}  // namespace
}  // namespace dv::updater
