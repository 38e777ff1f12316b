/*
 * Runs the core helpers together in one test source: contexts and their errors, text formatting,
 * log lines and path rules. The context tests use real clocks and a second thread, so their time
 * limits are wide. The others compare results with fixed text, mostly through tables whose failure
 * message prints the input. No test depends on another, since each builds its own values.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/context.h"
#include "core/log.h"
#include "core/path_rules.h"
#include "core/text.h"

namespace dv {
namespace {

TEST(Context, CancelReachesChildrenAndNamesTheCause) {
  auto [parent, cancelParent] = withCancel(Context());
  // The child has its own deadline an hour away, so an early end can only be inherited. The
  // message must then be the one for cancelling, not the one for a deadline.
  auto [child, cancelChild] = withTimeout(parent, std::chrono::hours(1));
  EXPECT_FALSE(child.done());
  cancelParent();
  // ASSERT stops the test here if the child is still live, because the next lines read through
  // err().
  ASSERT_TRUE(child.done());
  EXPECT_EQ(child.err()->message(), "context canceled");
  EXPECT_TRUE(child.err()->isCanceled());
  (void)cancelChild;
}

TEST(Context, DeadlineEndsSleepsEarlyWithItsOwnError) {
  auto [context, cancel] = withTimeout(Context(), std::chrono::milliseconds(30));
  // The clock starts after the context is made, so the measured time is at most the sleep itself
  // plus scheduling delays.
  auto started = Clock::now();
  // False means that the sleep was cut short: 5 s were asked for and the context ends after about
  // 30 ms.
  EXPECT_FALSE(context.sleepFor(std::chrono::seconds(5)));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(context.err()->message(), "context deadline exceeded");
  EXPECT_TRUE(context.err()->isDeadlineExceeded());
  // A child of an expired parent is born expired.
  auto [child, cancelChild] = withCancel(context);
  EXPECT_TRUE(child.done());
  (void)cancel;
  (void)cancelChild;
}

TEST(Context, CancelFromAnotherThreadWakesASleeper) {
  auto [context, cancel] = withCancel(Context());
  // The init-capture gives the thread its own copy of the cancel function.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  // EXPECT goes on after a failure, so join is still reached. Destroying a thread that was not
  // joined would end the whole program.
  EXPECT_FALSE(context.sleepFor(std::chrono::seconds(10)));
  canceller.join();
}

TEST(Error, WrappingKeepsTheKindOfTheCause) {
  // wrap puts its text and a colon before the message of the cause, and isCanceled still answers
  // for the cause.
  auto wrapped = wrap("сервер обновлений недоступен", canceledError());
  EXPECT_EQ(wrapped.error().message(), "сервер обновлений недоступен: context canceled");
  EXPECT_TRUE(wrapped.error().isCanceled());
}

TEST(Text, QuoteLikeGo) {
  // Most expected values are raw literals, so their backslashes are characters of the output: a
  // newline in the input must come out as a backslash and an n.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"data/a.pak", R"("data/a.pak")"},
      {"..\\x", R"("..\\x")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\nb\tc", R"("a\nb\tc")"},
      {"файл.pak", "\"файл.pak\""},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"\u200b", R"("\u200b")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteGo(c.in), c.out) << c.in;
}

TEST(Text, TrimSpaceAndEscapes) {
  EXPECT_EQ(trimSpace(" \t key\r\n"), "key");
  EXPECT_EQ(trimSpace("\u00a0ключ\u3000"), "ключ");
  EXPECT_EQ(escapePathSegment("beta/x y"), "beta%2Fx%20y");
  EXPECT_EQ(escapeQueryComponent("/api/v1/manifest/beta x"), "%2Fapi%2Fv1%2Fmanifest%2Fbeta+x");
  EXPECT_EQ(formatFixed1(1.5 * 1048576 / 1048576.0), "1.5");
  // 0.04 rounds down to one decimal and keeps the zero, giving 0.0 rather than 0.
  EXPECT_EQ(formatFixed1(0.04), "0.0");
  EXPECT_EQ(formatRFC3339UTC(1772384645), "2026-03-01T17:04:05Z");
  EXPECT_EQ(formatRFC3339UTC(1709251199), "2024-02-29T23:59:59Z");
  EXPECT_EQ(formatRFC3339UTC(0), "1970-01-01T00:00:00Z");
}

// The launcher's own sentences pass as they are; a system's words get the Russian context first.
TEST(Text, RussianFirst) {
  // A message that starts with a Cyrillic letter is shown unchanged, even if Latin text follows.
  // Others get the context and a colon, and an empty message leaves just that prefix.
  struct Case {
    std::string message, shown;
  } cases[] = {
      {"ошибка загрузки a.pak: HTTP 500", "ошибка загрузки a.pak: HTTP 500"},
      {"Сервер недоступен", "Сервер недоступен"},
      {"ёмкость диска исчерпана", "ёмкость диска исчерпана"},
      {"write /g/a.pak: No space left on device", "не удалось: write /g/a.pak: No space left on device"},
      {"Get \"http://x/\": не удалось подключиться", "не удалось: Get \"http://x/\": не удалось подключиться"},
      {"«кавычки» first", "не удалось: «кавычки» first"},
      {"", "не удалось: "},
  };
  for (const auto& c : cases) EXPECT_EQ(russianFirst("не удалось", c.message), c.shown) << c.message;
}

TEST(Log, LineStartsWithLocalDateAndTime) {
  std::string line = formatLogLine("listen: busy");
  // The pattern fixes the digits and separators but not the values, so the result does not depend
  // on the time or zone of the run.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listen: busy)"))) << line;
}

TEST(PathRules, CleanPosix) {
  // An empty path and a/.. both become a single dot, so the result is never an empty string in
  // these cases.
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
  // Either slash may follow the drive colon, and two leading slashes of either kind start a
  // network path.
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
