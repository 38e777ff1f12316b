/*
 * Pins down which manifest paths safeInstallJoin turns into a path below the install folder and
 * which it refuses. The accepted cases differ by platform because the result uses the platform's
 * own separators, while the refused ones are the same everywhere. The last test fixes how a
 * refused path is quoted in the error.
 */
#include "updater/install_paths.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace dv::updater {
namespace {

TEST(SafeInstallJoin, AcceptsPathsThatStayBelowTheInstallFolder) {
  struct Case {
    const char* installDir;
    std::string relPath;
    const char* expected;
  };
  // Backslashes count as separators on both platforms, and dot segments are resolved before
  // joining: data/./x/../y becomes data/y. Two dots inside a name, as in a..b, are ordinary
  // characters.
  const Case cases[] = {
#ifdef _WIN32
      {"C:\\srv\\game", "/data/a.pak", "C:\\srv\\game\\data\\a.pak"},
      {"C:\\srv\\game", "data\\sub\\b.pak", "C:\\srv\\game\\data\\sub\\b.pak"},
      {"C:\\srv\\game", "\\Windows\\x", "C:\\srv\\game\\Windows\\x"},
      {"C:\\srv\\game", "//server/share/x", "C:\\srv\\game\\server\\share\\x"},
      {"C:/srv/game/", "data/./x/../y", "C:\\srv\\game\\data\\y"},  // the folder's own slashes too
      {"c:\\SRV\\Game", "a..b/c", "c:\\SRV\\Game\\a..b\\c"},
      {"C:\\", "data/a.pak", "C:\\data\\a.pak"},
      {"game", "data/a.pak", "game\\data\\a.pak"},
#else
      {"/srv/game", "/data/a.pak", "/srv/game/data/a.pak"},  // one leading "/" is dropped
      {"/srv/game", "data/a.pak", "/srv/game/data/a.pak"},
      {"/srv/game", "data\\sub\\b.pak", "/srv/game/data/sub/b.pak"},
      {"/srv/game", "\\Windows\\x", "/srv/game/Windows/x"},  // rooted, not absolute
      {"/srv/game", "//server/share/x", "/srv/game/server/share/x"},
      {"/srv/game", "data/./x/../y", "/srv/game/data/y"},
      {"/srv/game", "a..b/c", "/srv/game/a..b/c"},
      {"/srv/game/", "DV Varer.exe", "/srv/game/DV Varer.exe"},
      {"/", "data/a.pak", "/data/a.pak"},         // a root folder is its own separator
      {"game", "data/a.pak", "game/data/a.pak"},  // relative folders stay relative in the result
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.installDir) + " + " + c.relPath);
    auto joined = safeInstallJoin(c.installDir, c.relPath);
    ASSERT_TRUE(joined.has_value()) << joined.error().message();
    EXPECT_EQ(*joined, c.expected);
  }
}

TEST(SafeInstallJoin, RefusesPathsThatLeaveOrNameNoFile) {
  // A leading ".." is refused even when it only begins a name, as in ..cache/a. The last case
  // passes its length, 19, because the string would otherwise end at the zero byte and become the
  // acceptable path "a".
  const std::string cases[] = {
      "data/../../x",
      "..\\x",
      "",
      ".",
      "a/..",
      "..cache/a",
      "C:/Windows/x",
      "c:\\x",
      "\\\\server\\share\\x",  // a share written with two backslashes
      "\\\\?\\C:\\x",
      "C:x",  // drive-relative: another drive's folder on Windows
      "//",   // the install folder itself
      std::string("a\0/../../etc/passwd", 19),
  };
  for (const auto& relPath : cases) {
    SCOPED_TRACE(relPath);
    auto joined = safeInstallJoin("/srv/game", relPath);
    ASSERT_FALSE(joined.has_value()) << *joined;
    EXPECT_TRUE(joined.error().message().starts_with("небезопасный путь в манифесте: \"")) << joined.error().message();
  }
}

TEST(SafeInstallJoin, QuotesThePathAsItArrived) {
  // The path is escaped for the message, so the one backslash shows as two and the line break as
  // \n, keeping the error on one line.
  auto joined = safeInstallJoin("/srv/game", "/..\\x\n");
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().message(), "небезопасный путь в манифесте: \"/..\\\\x\\n\"");
}

}  // namespace
}  // namespace dv::updater
