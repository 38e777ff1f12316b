/*
 * Checks how PlanDelta compares a release manifest with an install folder and splits the entries
 * into files to download and files to skip. Each test writes files into a temporary folder,
 * describes the wanted ones with entryFor, and reads the lists, counts and sizes of the plan. The
 * later tests cover the progress callback and the two ways shown here to get an error in place of
 * a plan: a refused path and a cancelled context.
 */
#include "updater/delta_plan.h"

#include <cctype>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "support/temp_dir.h"
#include "updater/engine.h"

namespace dv::updater {
namespace {

// Size and digest both come from content, so an entry matches a file on disk exactly when the test
// wrote the same bytes there.
FileEntry entryFor(std::string path, std::string_view content, bool preserve = false) {
  return FileEntry{std::move(path), static_cast<int64_t>(content.size()), platform::sha256Hex(content),
                   "/files/x", preserve};
}

// Keeps the order of the entries, so the comparisons below check order as well as membership.
std::vector<std::string> pathsOf(const std::vector<FileEntry>& entries) {
  std::vector<std::string> paths;
  for (const auto& entry : entries) paths.push_back(entry.Path);
  return paths;
}

// GoogleTest builds a new fixture for each test, so the folder and the manifest do not carry over.
class PlanDeltaTest : public ::testing::Test {
 protected:
  dv::testing::TempDir dir;
  Engine engine;
  ReleaseManifest manifest;
};

TEST_F(PlanDeltaTest, CompleteInstallNeedsNothing) {
  dir.write("game.exe", "exe bytes");
  dir.write("data/a.pak", "pak a");
  dir.write("data/b.pak", "");
  // The leading slash and the backslash still lead to the files written above, and an empty file
  // counts as present.
  manifest.Files = {entryFor("game.exe", "exe bytes"), entryFor("/data/a.pak", "pak a"), entryFor("data\\b.pak", "")};

  auto plan = engine.PlanDelta(Context(), dir.path(), manifest);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_TRUE(plan->ToDownload.empty());
  // The plan keeps each path as the manifest spells it.
  EXPECT_EQ(pathsOf(plan->Skipped), (std::vector<std::string>{"game.exe", "/data/a.pak", "data\\b.pak"}));
  EXPECT_EQ(plan->DownloadSize, 0);
  // 9 bytes for game.exe, 5 for a.pak and 0 for b.pak.
  EXPECT_EQ(plan->TotalSize, 14);
  EXPECT_EQ(plan->Missing + plan->Corrupted, 0);
}

TEST_F(PlanDeltaTest, SortsEachEntryByWhatIsOnDisk) {
  dir.write("wrong-size", "12345");
  // Has the same length as the wanted "wxyz", so only the digest can tell them apart.
  dir.write("wrong-content", "abcd");
  dir.write("upper-digest", "same");
  std::filesystem::create_directories(dir.file("folder-here"));
  dir.write("config.ini", "edited by the player");
  dv::testing::UnreadableFile unreadable(dir.file("unreadable"));

  FileEntry upper = entryFor("upper-digest", "same");
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : upper.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  manifest.Files = {
      entryFor("missing", "1234567"),                   // Missing
      entryFor("wrong-size", "123"),                    // Corrupted, never read
      entryFor("wrong-content", "wxyz"),                // Corrupted
      upper,                                            // Skipped: digests compare without case
      entryFor("folder-here", "xx"),                    // Missing: a folder is not the file
      entryFor("config.ini", "default", true),          // Skipped: kept whatever it holds
      entryFor("preserved-missing", "defaults", true),  // Missing
      entryFor("unreadable", ""),                       // Corrupted
  };
  auto plan = engine.PlanDelta(Context(), dir.path(), manifest);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(pathsOf(plan->ToDownload), (std::vector<std::string>{"missing", "wrong-size", "wrong-content",
                                                                  "folder-here", "preserved-missing", "unreadable"}));
  EXPECT_EQ(pathsOf(plan->Skipped), (std::vector<std::string>{"upper-digest", "config.ini"}));
  EXPECT_EQ(plan->Missing, 3);
  EXPECT_EQ(plan->Corrupted, 3);
  // Sums the manifest sizes of the files to download, 24 bytes in all; the entry for the
  // unreadable file adds 0.
  EXPECT_EQ(plan->DownloadSize, 7 + 3 + 4 + 2 + 8 + 0);
  // Adds the skipped entries, 4 for upper-digest and 7 for config.ini, making 35. The preserved
  // file counts with its manifest size, not with the 20 bytes on disk.
  EXPECT_EQ(plan->TotalSize, 7 + 3 + 4 + 4 + 2 + 7 + 8 + 0);
}

TEST_F(PlanDeltaTest, ReportsEveryEntryAndThenTheEnd) {
  manifest.Files = {entryFor("a", "1"), entryFor("b/c", "22")};
  std::vector<std::tuple<int, int, std::string>> calls;
  auto plan = engine.PlanDelta(Context(), dir.path(), manifest,
                               [&](int index, int total, const std::string& path) { calls.emplace_back(index, total, path); });
  ASSERT_TRUE(plan.has_value());
  // The closing call has an index equal to the total and an empty path, so a callback must not
  // take that index as an entry.
  EXPECT_EQ(calls, (std::vector<std::tuple<int, int, std::string>>{{0, 2, "a"}, {1, 2, "b/c"}, {2, 2, ""}}));
}

TEST_F(PlanDeltaTest, RefusedPathStopsPlanningAtThatEntry) {
  manifest.Files = {entryFor("a", "1"), entryFor("b", "2"), entryFor("../escape", "3"), entryFor("d", "4"),
                    entryFor("e", "5")};
  std::vector<int> seen;
  auto plan = engine.PlanDelta(Context(), dir.path(), manifest,
                               [&](int index, int, const std::string&) { seen.push_back(index); });
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message(), "небезопасный путь в манифесте: \"../escape\"");
  // The refused entry at index 2 is still reported before planning stops, and the entries after it
  // are not.
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST_F(PlanDeltaTest, CancelledContextReturnsItsErrorAndNoPlan) {
  manifest.Files = {entryFor("a", "1")};
  auto [context, cancel] = withCancel(Context());
  // Cancelled before planning begins, so the context must be checked ahead of the first progress
  // call: calls stays 0.
  cancel();
  int calls = 0;
  auto plan = engine.PlanDelta(context, dir.path(), manifest, [&](int, int, const std::string&) { ++calls; });
  ASSERT_FALSE(plan.has_value());
  EXPECT_TRUE(plan.error().isCanceled());
  EXPECT_EQ(plan.error().message(), "context canceled");
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace dv::updater
