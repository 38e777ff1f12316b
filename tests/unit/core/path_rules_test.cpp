/*
 * Compares tables of paths with their cleaned POSIX and Windows forms, and checks which Windows
 * paths count as absolute.
 */
#include "core/path_rules.h"

#include <gtest/gtest.h>

namespace dv {
namespace {

TEST(PathRules, CleanPosix) {
  // In a//b/./c/.. the empty and dot parts go and the last part removes c, leaving a/b. A leading
  // .. stays in a relative path but is dropped at the root.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "."},       {"/", "/"},    {"a//b/./c/..", "a/b"}, {"/tmp/x//y/", "/tmp/x/y"}, {"../../a", "../../a"},
      {"/../a", "/a"}, {"a/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPosixPath(c.in), c.out) << c.in;
}

TEST(PathRules, CleanWindows) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:/Games//DV Varer/", "C:\\Games\\DV Varer"},
      {"C:\\", "C:\\"},
      {"C:", "C:."},
      {"data/../../x", "..\\x"},
      {"a/..", "."},
      {"\\\\server\\share\\x\\..\\y", "\\\\server\\share\\y"},
      {"\\server\\share\\x", "\\server\\share\\x"},
      {"a/../c:/x", ".\\c:\\x"},
      {"/data/./a.pak", "\\data\\a.pak"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanWindowsPath(c.in), c.out) << c.in;
}

TEST(PathRules, AbsoluteWindows) {
  // C:Games depends on the current folder of drive C, and \Games on the current drive.
  struct Case {
    std::string path;
    bool absolute;
  } cases[] = {
      {"C:\\Games\\DV Varer", true},
      {"d:/Games", true},
      {"C:\\", true},
      {"\\\\server\\share\\Games", true},
      {"//server/share", true},
      {"\\\\?\\C:\\Games", true},
      {"C:Games", false},
      {"C:", false},
      {"\\Games", false},
      {"/Games", false},
      {"Games", false},
      {"..\\Games", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAbsoluteWindowsPath(c.path), c.absolute) << c.path;
}

}  // namespace
}  // namespace dv
