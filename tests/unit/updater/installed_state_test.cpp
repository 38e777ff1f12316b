/*
 * Writes an installed-state record into a new folder, compares the file's exact text, reads it
 * back, and checks that a missing or mistyped record yields no state.
 */
#include "updater/installed_state.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace dv::updater {
namespace {

TEST(InstalledState, WriteCreatesTheFolderAndRoundTrips) {
  testing::TempDir temp;
  std::string folder = temp.file("new/game");
  ASSERT_TRUE(
      WriteInstalledState(folder, "dvvarer", "release", "1.2.0", 12, "2026-03-01T17:04:05Z", "bin/DV Varer.exe"));
  std::string text = testing::readFile(folder + "/.dv_installed.json");
  // The whole text is compared, so member order, the two-space indent and the absent final line
  // break are all fixed.
  EXPECT_EQ(text,
            "{\n  \"product\": \"dvvarer\",\n  \"channel\": \"release\",\n  \"version\": \"1.2.0\",\n  \"build\": 12,\n"
            "  \"installedAt\": \"2026-03-01T17:04:05Z\",\n  \"launchExe\": \"bin/DV Varer.exe\"\n}");
  auto state = ReadInstalledState(folder);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Version, "1.2.0");
  EXPECT_EQ(state->Build, 12);
  EXPECT_FALSE(ReadInstalledState(temp.file("missing")));
  // A build number given as a string fails the read as a whole; it does not fall back to zero.
  testing::writeFile(temp.file("bad/.dv_installed.json"), "{\"build\":\"x\"}");
  EXPECT_FALSE(ReadInstalledState(temp.file("bad")));
}

}  // namespace
}  // namespace dv::updater
