// The maker's patches on real files: each one must rebuild the new file from the old one, and
// the size limits must leave no patch behind.
#include <filesystem>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "patch_maker.h"
#include "platform/system.h"
#include "updater/patch_apply.h"
#include "support/temp_dir.h"

namespace dv::release {
namespace {

namespace fs = std::filesystem;

// Fills eight bytes at a time from a fixed seed, so each run sees the same data. A size that is
// not a multiple of 8 leaves up to seven zero bytes at the end; the sizes used here are all
// multiples of 8.
std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t word = generator();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

// Decodes a patch with the launcher's decoder; the decoder's error text, or the new content.
std::string applyPatch(const std::string& basePath, const std::string& patchPath, int64_t size) {
  const std::string out = patchPath + ".out";
  auto applied = updater::applyZstdPatch(Context(), basePath, patchPath, out, size);
  // An error comes back as text in angle brackets, so comparing it with the expected content fails
  // and needs no second return value.
  std::string content = applied ? platform::readFile(out).value_or("") : "<" + applied.error().message() + ">";
  // The output lies beside the patch, so it must go before a test lists the folder to look for
  // leftovers.
  std::filesystem::remove(out);
  return content;
}

std::vector<std::string> folderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no set order; sorting lets callers compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct PatchCase {
  const char* name;
  std::string oldContent;
  std::string newContent;
  double maxRatio;  // patch size against the new file's
};

std::vector<PatchCase> patchCases() {
  // Everything after the insertion moves: the patch must find the old bytes at their new places.
  const std::string archive = randomBytes(12 << 20, 1);
  // 64 KiB go in and 16 KiB are dropped at the 6 MiB mark, so the tail moves 48 KiB later. With
  // the three 4 KiB rewrites below, about 76 KiB are new random bytes; the 0.02 ratio allows about
  // 252 KB of patch for this 12.6 MB file.
  std::string shifted = archive.substr(0, 6 << 20) + randomBytes(64 << 10, 2) + archive.substr((6 << 20) + (16 << 10));
  // Same-length rewrites shift nothing. The first two lie before the insertion, the third in the
  // moved tail; using the position as seed gives each block different bytes.
  for (size_t at : {size_t(100'000), size_t(3'000'000), size_t(10'000'000)}) shifted.replace(at, 4096, randomBytes(4096, at));
  return {
      {"insertion_deletion_and_rewrites_shift_the_rest", archive, shifted, 0.02},
      {"unchanged", archive, archive, 0.001},
      {"from_an_empty_file", "", std::string(100'000, 'x'), 0.01},
      {"to_an_empty_file", archive.substr(0, 4096), "", 1.0},
  };
}

class PatchMakerCases : public ::testing::TestWithParam<PatchCase> {};

TEST_P(PatchMakerCases, PatchRebuildsTheNewFileFromTheOld) {
  const PatchCase& c = GetParam();
  dv::testing::TempDir dir;
  const std::string oldPath = dir.write("old", c.oldContent);
  const std::string newPath = dir.write("new", c.newContent);
  auto made = makePatch(oldPath, newPath, dir.file("patch"));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // The outer result tells of failure, the inner one whether a patch was kept. Both must hold
  // before the size is read.
  ASSERT_TRUE(made->has_value());
  const std::string patch = platform::readFile(dir.file("patch")).value_or("");
  EXPECT_EQ(int64_t(patch.size()), (*made)->size);
  // A plain comparison inside EXPECT_TRUE keeps megabytes of binary data out of a failure message.
  EXPECT_TRUE(applyPatch(oldPath, dir.file("patch"), int64_t(c.newContent.size())) == c.newContent);
  // The floor of 64 bytes is for the empty new file: its ratio gives 1.0 * 0 = 0, but even an
  // empty result needs a frame.
  EXPECT_LE(double(patch.size()), std::max(64.0, c.maxRatio * double(c.newContent.size())));
  EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{"new", "old", "patch"}));  // no temporary left
}

INSTANTIATE_TEST_SUITE_P(Files, PatchMakerCases, ::testing::ValuesIn(patchCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PatchMaker, StrongLevelIsKeptWhereItIsSmaller) {
  // Structured, compressible records with scattered word changes: the strong level wins here.
  std::string program;
  // The three moduli are distinct primes, so a whole line would repeat only after 13 * 977 * 331 =
  // 4,204,031 lines, far more than fit in 1 MiB. Fragments repeat, full lines do not.
  for (int i = 0; program.size() < (1 << 20); ++i)
    program += "mov r" + std::to_string(i % 13) + ", [rbp-" + std::to_string(i % 977) + "]; call f" + std::to_string(i % 331) + "\n";
  std::string changed = program;
  for (size_t at = 500; at + 4 < changed.size(); at += 9973) changed.replace(at, 4, "ABCD");
  dv::testing::TempDir dir;
  auto made = makePatch(dir.write("old", program), dir.write("new", changed), dir.file("patch"));
  ASSERT_TRUE(made.has_value() && made->has_value());
  EXPECT_TRUE(applyPatch(dir.file("old"), dir.file("patch"), int64_t(changed.size())) == changed);

  // With a limit of 0 no non-empty file qualifies for the strong level, which gives the normal
  // level's size to compare with.
  auto normalOnly = makePatch(dir.file("old"), dir.file("new"), dir.file("normal"), {.strongMaxFileSize = 0});
  ASSERT_TRUE(normalOnly.has_value() && normalOnly->has_value());
  EXPECT_EQ((*normalOnly)->level, kPatchLevel);
  // A tie passes: the default run must never come out larger than the normal level alone.
  EXPECT_LE((*made)->size, (*normalOnly)->size);
}

TEST(PatchMaker, LimitsLeaveNoPatch) {
  dv::testing::TempDir dir;
  const std::string oldPath = dir.write("old", randomBytes(1 << 20, 3));
  const std::string newPath = dir.write("new", randomBytes(1 << 20, 4));  // unrelated: no smaller patch exists
  // The first limit is one byte under the 1,048,576-byte files, which tests the boundary. The
  // second allows 512 KiB, while unrelated random content needs about 1 MiB.
  struct Case {
    const char* name;
    PatchLimits limits;
  } cases[] = {
      {"old or new file over the size limit", {.maxFileSize = (1 << 20) - 1}},
      {"patch would exceed its limit", {.maxPatchSize = 1 << 19}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = makePatch(oldPath, newPath, dir.file("patch"), c.limits);
    // Reaching a limit is a success without a patch, not an error; unreadable input, tested below,
    // is an error.
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_FALSE(made->has_value());
    EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{"new", "old"}));
  }
}

TEST(PatchMaker, UnreadableFilesAreErrors) {
  dv::testing::TempDir dir;
  dir.write("file", "content");
  // A folder exists and has a path like a file's, but has no content to read, so a mere existence
  // check would not catch it.
  fs::create_directory(dir.file("folder"));
  for (auto [oldPath, newPath] : {std::pair{dir.file("missing"), dir.file("file")},
                                  {dir.file("file"), dir.file("missing")},
                                  {dir.file("folder"), dir.file("file")}}) {
    SCOPED_TRACE(oldPath + " -> " + newPath);
    auto made = makePatch(oldPath, newPath, dir.file("patch"));
    EXPECT_FALSE(made.has_value());
    EXPECT_FALSE(fs::exists(dir.file("patch")));
  }
}

}  // namespace
}  // namespace dv::release
