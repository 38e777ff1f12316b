/*
 * Pins the rules for finding a parent folder, joining two parts and listing the folders to create.
 * The path style is an argument, so Windows paths are checked on whatever system runs the tests,
 * and no path has to exist. Each test walks a table and names the failing path.
 */
#include "platform/path_shape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dv::platform {
namespace {

constexpr PathStyle Posix = PathStyle::Posix;
constexpr PathStyle Windows = PathStyle::Windows;

// Only the last separator and what follows it are cut, so "a/b/" gives "a/b", not "a".
// "C:dvlauncher.exe" gives "C:" and not "C:\", which Windows treats as a different folder.
TEST(PathShape, ParentDir) {
  struct Case {
    PathStyle style;
    std::string path, expected;
  } cases[] = {
      {Posix, "/home/jim/Games/DV Varer", "/home/jim/Games"},
      {Posix, "/dvlauncher", "/"},
      {Posix, "/", "/"},
      {Posix, "dvlauncher", "."},
      {Posix, "a/b/", "a/b"},
      {Posix, R"(a\b)", "."},  // a backslash is part of a POSIX name
      {Windows, R"(C:\Games\DV Varer)", R"(C:\Games)"},
      {Windows, "C:/Games/DV Varer", "C:/Games"},
      // The root of a volume keeps its separator, and a bare volume name is its own parent.
      {Windows, R"(C:\dvlauncher.exe)", R"(C:\)"},
      {Windows, R"(C:\)", R"(C:\)"},
      {Windows, "C:", "C:"},
      {Windows, "C:dvlauncher.exe", "C:"},
      {Windows, R"(\\server\share\DV Varer)", R"(\\server\share\)"},
      {Windows, R"(\\server\share)", R"(\\server\share)"},
      {Windows, R"(\\?\C:\Games\x)", R"(\\?\C:\Games)"},
      {Windows, R"(\\?\C:\x)", R"(\\?\C:\)"},
      {Windows, R"(\Games\x)", R"(\Games)"},
      {Windows, "dvlauncher.exe", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(parentDirIn(c.style, c.path), c.expected) << c.path;
}

// A separator is added only when the first part does not already end in one of its style. An empty
// first part adds none, since "/Games" would turn a relative path into an absolute one.
TEST(PathShape, JoinPath) {
  struct Case {
    PathStyle style;
    std::string a, b, expected;
  } cases[] = {
      {Posix, "/home/jim", "Games", "/home/jim/Games"},
      {Posix, "/", "Games", "/Games"},
      {Posix, "", "Games", "Games"},
      {Posix, R"(C:\)", "x", R"(C:\/x)"},
      {Windows, R"(C:\Games)", "DV Varer", R"(C:\Games\DV Varer)"},
      {Windows, R"(C:\)", "x", R"(C:\x)"},
      {Windows, "C:/Games/", "x", "C:/Games/x"},
      {Windows, "", "x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPathIn(c.style, c.a, c.b), c.expected) << c.a << " + " << c.b;
}

// Outer folders come first, so creating them in order finds each parent in place. Entries are
// prefixes of the given text: "a//b/" yields "a" and "a//b", with the doubled slash kept and
// nothing added for the trailing one.
TEST(PathShape, FoldersToCreateSkipTheVolumeAndEmptyElements) {
  struct Case {
    PathStyle style;
    std::string path;
    std::vector<std::string> expected;
  } cases[] = {
      {Posix, "/a/b", {"/a", "/a/b"}},
      {Posix, "a//b/", {"a", "a//b"}},
      {Posix, "a", {"a"}},
      {Posix, "/", {}},
      {Posix, "", {}},
      {Windows, R"(C:\Games\DV Varer)", {R"(C:\Games)", R"(C:\Games\DV Varer)"}},
      {Windows, "C:/a//b", {"C:/a", "C:/a//b"}},
      {Windows, R"(C:\)", {}},
      {Windows, "C:a", {"C:a"}},
      // No share and no device is ever created, only what lies below it.
      {Windows, R"(\\server\share\a\b)", {R"(\\server\share\a)", R"(\\server\share\a\b)"}},
      {Windows, R"(\\?\C:\a)", {R"(\\?\C:\a)"}},
      {Windows, R"(\a)", {R"(\a)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(foldersToCreate(c.style, c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace dv::platform
