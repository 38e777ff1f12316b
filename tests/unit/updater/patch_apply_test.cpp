/*
 * Runs applyZstdPatch on real files in a temporary folder: an old file and a patch go in, and a
 * new file of a size known beforehand must come out. The patches come from makePatch, which works
 * against the old file, or from rawFrame, which packs content on its own with a chosen window and
 * an optional declared size. The tests cover the window limit, correct rebuilds, refused patches,
 * cancellation and missing inputs, and check after runs that the old file is unchanged.
 */
#include "updater/patch_apply.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/patch_frames.h"

namespace dv::updater {
namespace {

using dv::testing::rawFrame;

// Reads in binary mode so that Windows does not translate line endings. A file that cannot be
// opened reads as empty, so comparing with an empty target does not prove that the file exists.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using dv::testing::incompressible;

// The old file with a few regions rewritten and a block inserted, so everything after it shifts.
std::string edited(const std::string& base) {
  // The replacements keep the length, so the step stays the same during the loop: for a 1 MiB base
  // it is 149796, which gives seven regions. The insert comes last because it changes the size.
  // Inputs of 1064 bytes or less skip the loop and get only the insert.
  std::string target = base;
  for (size_t at = 1000; at + 64 < target.size(); at += target.size() / 7)
    target.replace(at, 64, incompressible(64, at));
  target.insert(target.size() / 2, incompressible(4096, 7));
  return target;
}

// The result is the smallest power of two that holds the larger size, but at least 10: 1025 bytes
// need 11, since 2^10 is 1024. Exactly 2^31 still gives 31, and one byte more gives -1.
TEST(PatchWindowLog, FollowsTheLargerFile) {
  struct Case {
    int64_t base, output;
    int expected;
  };
  const Case cases[] = {
      {0, 0, 10},
      {100, 5, 10},
      {1025, 10, 11},
      {1 << 20, (1 << 20) + 1, 21},
      {5, 1 << 27, 27},
      {int64_t{1} << 31, 5, 31},
      {(int64_t{1} << 31) + 1, 5, -1},
      {5, int64_t{3} << 30, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(patchWindowLog(c.base, c.output), c.expected) << c.base << " " << c.output;
}

TEST(ApplyZstdPatch, RebuildsTheNewFileAndLeavesTheOldOneAlone) {
  dv::testing::TempDir dir;
  const std::string base = incompressible(3 << 20, 1);
  const std::string target = edited(base);
  struct Case {
    const char* name;
    std::string base, target, patch;
  };
  // The window passed to rawFrame has to fit what patchWindowLog allows for the pair. The edited
  // target is 3149824 bytes, which needs 22; an old file of 5000 bytes allows 13, even though the
  // output is empty; three bytes from nothing get the minimum of 10.
  const Case cases[] = {
      {"edited", base, target, dv::testing::makePatch(dir.path(), base, target)},
      {"shorter", base, base.substr(4096, 1 << 20),
       dv::testing::makePatch(dir.path(), base, base.substr(4096, 1 << 20))},
      {"no declared size", base, target, rawFrame(target, 22, false)},
      {"from nothing", "", "abc", rawFrame("abc", 10, true)},
      {"to nothing", base.substr(0, 5000), "", rawFrame("", 13, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string basePath = dir.write("old", c.base);
    std::string patchPath = dir.write("patch", c.patch);
    auto applied =
        applyZstdPatch(Context(), basePath, patchPath, dir.file("new"), static_cast<int64_t>(c.target.size()));
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    EXPECT_EQ(*applied, static_cast<int64_t>(c.target.size()));
    EXPECT_TRUE(readAll(dir.file("new")) == c.target);
    EXPECT_TRUE(readAll(basePath) == c.base);
  }
  // The patch refers to the old file: it is a small fraction of the new one.
  EXPECT_LT(cases[0].patch.size(), base.size() / 50);
}

TEST(ApplyZstdPatch, RefusesBrokenAndHostilePatches) {
  dv::testing::TempDir dir;
  const std::string base = incompressible(1 << 20, 11);
  const std::string target = edited(base);
  // The target is 1 MiB plus the 4096 inserted bytes, 1052672 in all, so its window log is 21 and
  // the budget 2097152 bytes. A frame made with 22 asks for 4194304 and is refused.
  const int64_t size = static_cast<int64_t>(target.size());
  const std::string good = dv::testing::makePatch(dir.path(), base, target);
  std::string flipped = target;
  flipped[100] ^= 1;
  struct Case {
    const char* name;
    std::string patch;
    int64_t outputSize;
    std::string error;  // the message's start
  };
  // The messages name the patch by its file name, which is why they contain "patch". The skippable
  // frame passes its length because the literal holds zero bytes.
  const Case cases[] = {
      {"empty", "", size, "патч patch оборван в заголовке"},
      {"not zstd", "this is not a patch at all", size, "патч patch не является кадром zstd"},
      {"skippable frame",
       std::string("\x50\x2a\x4d\x18\x04\x00\x00\x00"
                   "abcd",
                   12),
       size, "патч patch не является кадром zstd"},
      {"truncated", good.substr(0, good.size() / 2), size, "патч patch оборван"},
      {"trailing frame", good + rawFrame("x", 10, true), size, "в патче patch лишние данные после кадра"},
      {"trailing bytes", good + "zz", size, "в патче patch лишние данные после кадра"},
      {"declares another size", good, size - 1, "патч patch даёт файл"},
      {"longer than the entry", rawFrame(target + "x", 21, false), size, "патч patch даёт больше"},
      {"shorter than the entry", rawFrame(target.substr(1), 21, false), size,
       "патч patch даёт " + std::to_string(size - 1) + " байт вместо"},
      // Well formed and would decode to the right file: only its window is beyond the budget.
      {"window beyond the budget", rawFrame(target, 22, false), size,
       "патч patch требует окно 4194304 байт, допустимо не больше 2097152"},
      {"flipped byte",
       [&] {
         // Where a changed byte is noticed depends on what it hits, so this case expects only the
         // common start of the messages.
         std::string broken = good;
         broken[broken.size() / 2] ^= 0x5a;
         return broken;
       }(),
       size, "патч patch"},
  };
  std::string basePath = dir.write("old", base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a file left by the previous case could be measured below as if this one had
    // written it.
    std::filesystem::remove(dir.file("new"));
    std::string patchPath = dir.write("patch", c.patch);
    auto applied = applyZstdPatch(Context(), basePath, patchPath, dir.file("new"), c.outputSize);
    ASSERT_FALSE(applied.has_value());
    EXPECT_TRUE(applied.error().message().starts_with(c.error)) << applied.error().message();
    // Never more than the entry's size on disk, whatever the patch.
    std::error_code ignored;
    // If the patch was refused before any output was created, file_size returns its error value,
    // which becomes -1 after the cast and passes the limit.
    auto written = std::filesystem::file_size(dir.file("new"), ignored);
    EXPECT_LE(static_cast<int64_t>(written), std::max<int64_t>(c.outputSize, 0));
    EXPECT_TRUE(readAll(basePath) == base);
  }
  // The same frame within the budget decodes: the refusal above was the window's alone.
  std::string patchPath = dir.write("patch", rawFrame(target, 21, false));
  EXPECT_TRUE(applyZstdPatch(Context(), basePath, patchPath, dir.file("new"), size).has_value());
  EXPECT_TRUE(readAll(dir.file("new")) == target);
}

TEST(ApplyZstdPatch, StopsOnCancelAndReportsMissingFiles) {
  dv::testing::TempDir dir;
  const std::string base = incompressible(1 << 20, 5);
  const std::string target = edited(base);
  std::string basePath = dir.write("old", base);
  std::string patchPath = dir.write("patch", dv::testing::makePatch(dir.path(), base, target));
  // Cancelling before the call makes the outcome independent of timing: the context is already
  // done when the work starts.
  auto [context, cancel] = withCancel(Context());
  cancel();
  auto canceled = applyZstdPatch(context, basePath, patchPath, dir.file("new"), static_cast<int64_t>(target.size()));
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(canceled.error().isCanceled());

  // Each of these calls lacks one input, and the error must name the one that could not be opened.
  // The output size of 1 plays no part.
  auto noBase = applyZstdPatch(Context(), dir.file("absent"), patchPath, dir.file("new"), 1);
  ASSERT_FALSE(noBase.has_value());
  EXPECT_TRUE(noBase.error().message().starts_with("open " + dir.file("absent"))) << noBase.error().message();
  auto noPatch = applyZstdPatch(Context(), basePath, dir.file("absent"), dir.file("new"), 1);
  ASSERT_FALSE(noPatch.has_value());
  EXPECT_TRUE(noPatch.error().message().starts_with("open " + dir.file("absent"))) << noPatch.error().message();
}

}  // namespace
}  // namespace dv::updater
