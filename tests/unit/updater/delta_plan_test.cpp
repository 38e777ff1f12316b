/*
 * Checks how PlanDelta compares an install folder with a manifest and sorts the entries into files
 * to download and files to skip. Tests write files to a temporary folder, describe the wanted
 * content with entryFor, and compare the plan's lists, counts and byte sums. The progress callback
 * also serves as a probe, showing which entries were reached before an error or a cancel. A
 * refused path or a cancelled context yields an error instead of a plan.
 */
#include "updater/delta_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <future>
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

// Size and digest come from the same content, so the entry fits a file holding exactly these
// bytes. Tests cause a mismatch by writing something else to disk.
FileEntry entryFor(std::string path, std::string_view content, bool preserve = false) {
  return FileEntry{
      std::move(path), static_cast<int64_t>(content.size()), platform::sha256Hex(content), "/files/x", preserve, {}};
}

// Keeps order and spelling, so comparing the result also checks that the plan follows the
// manifest.
std::vector<std::string> pathsOf(const std::vector<FileEntry>& entries) {
  std::vector<std::string> paths;
  for (const auto& entry : entries) paths.push_back(entry.Path);
  return paths;
}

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
  // A leading slash and a backslash both lead to files below the install folder, yet the plan
  // returns each path as the manifest spells it.
  manifest.Files = {entryFor("game.exe", "exe bytes"), entryFor("/data/a.pak", "pak a"), entryFor("data\\b.pak", "")};

  auto plan = engine.PlanDelta(Context(), dir.path(), manifest);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_TRUE(plan->ToDownload.empty());
  EXPECT_EQ(pathsOf(plan->Skipped), (std::vector<std::string>{"game.exe", "/data/a.pak", "data\\b.pak"}));
  EXPECT_EQ(plan->DownloadSize, 0);
  // 9 + 5 + 0 bytes; skipped entries count towards the total.
  EXPECT_EQ(plan->TotalSize, 14);
  EXPECT_EQ(plan->Missing + plan->Corrupted, 0);
}

TEST_F(PlanDeltaTest, SortsEachEntryByWhatIsOnDisk) {
  dir.write("wrong-size", "12345");
  dir.write("wrong-content", "abcd");
  dir.write("upper-digest", "same");
  std::filesystem::create_directories(dir.file("folder-here"));
  dir.write("config.ini", "edited by the player");
  dv::testing::UnreadableFile unreadable(dir.file("unreadable"));

  FileEntry upper = entryFor("upper-digest", "same");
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
  // The sum uses manifest sizes, not those on disk: "wrong-size" counts 3 although its file holds
  // 5 bytes.
  EXPECT_EQ(plan->DownloadSize, 7 + 3 + 4 + 2 + 8 + 0);
  // Adds the two skipped entries, 4 for "upper-digest" and 7 for "config.ini", whose edited file
  // is longer than that. The total is 35 against 24 to download.
  EXPECT_EQ(plan->TotalSize, 7 + 3 + 4 + 4 + 2 + 7 + 8 + 0);
}

TEST_F(PlanDeltaTest, ListsFollowTheManifestWhateverIsReadFirst) {
  // Large files take far longer to read than small ones, so they are finished last.
  const std::string large(8 << 20, 'L');
  // Has the size its entry asks for, so the damage shows only when the content is read; a
  // different size would settle the entry early.
  dir.write("large-damaged", std::string(large.size(), 'X'));
  dir.write("small-ok", "ok");
  dir.write("small-damaged", "xx");
  dir.write("large-ok", large);
  dir.write("tail-ok", "tail");
  manifest.Files = {entryFor("large-damaged", large), entryFor("small-ok", "ok"),  entryFor("small-damaged", "yy"),
                    entryFor("small-missing", "zz"),  entryFor("large-ok", large), entryFor("tail-ok", "tail")};
  // There is no lock around this vector, so the test counts on callbacks arriving one at a time.
  std::vector<int> seen;
  auto plan = engine.PlanDelta(Context(), dir.path(), manifest,
                               [&](int index, int, const std::string&) { seen.push_back(index); });
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(pathsOf(plan->ToDownload), (std::vector<std::string>{"large-damaged", "small-damaged", "small-missing"}));
  EXPECT_EQ(pathsOf(plan->Skipped), (std::vector<std::string>{"small-ok", "large-ok", "tail-ok"}));
  EXPECT_EQ(plan->Missing, 1);
  EXPECT_EQ(plan->Corrupted, 2);
  // Indexes 0 to 5 are the six entries; 6 is the closing call.
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

TEST_F(PlanDeltaTest, ReportsEveryEntryAndThenTheEnd) {
  manifest.Files = {entryFor("a", "1"), entryFor("b/c", "22")};
  std::vector<std::tuple<int, int, std::string>> calls;
  auto plan = engine.PlanDelta(Context(), dir.path(), manifest, [&](int index, int total, const std::string& path) {
    calls.emplace_back(index, total, path);
  });
  ASSERT_TRUE(plan.has_value());
  // The closing call has an index equal to the total and an empty path. Neither file exists, so
  // missing entries are reported like the others.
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
  // The refused entry is still reported before its path is rejected, while the two after it are
  // not reached.
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

#ifndef _WIN32  // named pipes in the file tree are a POSIX thing
// Something other than a file or a folder at an entry's path is never opened: a named pipe
// would block the planner for as long as nobody writes to it.
TEST_F(PlanDeltaTest, ANamedPipeIsCorruptedAndNeverOpened) {
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  // The two entries ask for sizes -1 and 0, so neither a match with a failed size query nor the
  // size of an empty file may let the pipe pass as intact.
  FileEntry anySize = entryFor("pipe", "");
  anySize.Size = -1;  // the size a failed size query yields
  manifest.Files = {anySize, entryFor("pipe", "")};
  // Runs on a thread of its own, so a planner stuck on the pipe is noticed after five seconds and
  // does not hang the test run.
  auto planned = std::async(std::launch::async, [&] { return engine.PlanDelta(Context(), dir.path(), manifest); });
  if (planned.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the planner is blocked on the pipe";
    ::close(::open(dir.file("pipe").c_str(), O_WRONLY | O_NONBLOCK));  // lets it go: an end of data
    // The task uses the fixture's members by reference, so it has to end before the test does.
    planned.wait();
  }
  auto plan = planned.get();
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->Corrupted, 2);
  EXPECT_TRUE(plan->Skipped.empty());
}
#endif

TEST_F(PlanDeltaTest, CancelledContextReturnsItsErrorAndNoPlan) {
  manifest.Files = {entryFor("a", "1")};
  auto [context, cancel] = withCancel(Context());
  // Cancelled before planning starts, so not even the first entry is reported.
  cancel();
  int calls = 0;
  auto plan = engine.PlanDelta(context, dir.path(), manifest, [&](int, int, const std::string&) { ++calls; });
  ASSERT_FALSE(plan.has_value());
  EXPECT_TRUE(plan.error().isCanceled());
  EXPECT_EQ(plan.error().message(), "context canceled");
  EXPECT_EQ(calls, 0);
}

TEST_F(PlanDeltaTest, CancelWhileTheLastFileIsReadGivesNoPlan) {
  // A read cut short by the cancel must not pass for a damaged file.
  const std::string large(32 << 20, 'L');
  dir.write("a", "1");
  dir.write("large", large);
  manifest.Files = {entryFor("a", "1"), entryFor("large", large)};
  auto [context, cancel] = withCancel(Context());
  std::vector<int> seen;
  // The init-capture gives the lambda its own copy of cancel, because a structured binding cannot
  // be captured directly before C++20.
  auto plan = engine.PlanDelta(context, dir.path(), manifest, [&, cancel = cancel](int index, int, const std::string&) {
    seen.push_back(index);
    // Index 1 is the last entry. No later one is left whose start could notice the cancel, so
    // planning has to check again after the read.
    if (index == 1) cancel();
  });
  ASSERT_FALSE(plan.has_value());
  EXPECT_TRUE(plan.error().isCanceled());
  // A closing call with index 2 would report a finished plan, so it must not come.
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace dv::updater
