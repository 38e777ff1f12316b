/*
 * Checks the text helpers for quoting, trimming, escaping, number and time formatting, and for
 * putting Russian words before foreign messages. Inputs and expected outputs are fixed strings.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace dv {
namespace {

TEST(Text, QuoteLikeGo) {
  // Cyrillic letters stay readable, while control bytes, the invalid UTF-8 byte \xff and the
  // invisible U+200B become escapes.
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
  // The no-break space and the ideographic space are trimmed too, though each takes several bytes
  // in UTF-8.
  EXPECT_EQ(trimSpace("\u00a0ключ\u3000"), "ключ");
  EXPECT_EQ(escapePathSegment("beta/x y"), "beta%2Fx%20y");
  // A space becomes + in a query but %20 in a path segment; the slash is escaped in both.
  EXPECT_EQ(escapeQueryComponent("/api/v1/manifest/beta x"), "%2Fapi%2Fv1%2Fmanifest%2Fbeta+x");
  EXPECT_EQ(formatFixed1(1.5 * 1048576 / 1048576.0), "1.5");
  EXPECT_EQ(formatFixed1(0.04), "0.0");
  EXPECT_EQ(formatRFC3339UTC(1772384645), "2026-03-01T17:04:05Z");
  // The last second of a leap day, so a wrong leap year rule shows here.
  EXPECT_EQ(formatRFC3339UTC(1709251199), "2024-02-29T23:59:59Z");
  EXPECT_EQ(formatRFC3339UTC(0), "1970-01-01T00:00:00Z");
}

// The launcher's own sentences pass as they are; a system's words get the Russian context first.
TEST(Text, RussianFirst) {
  // The start of the message decides: Cyrillic further on, or behind a quotation mark, does not
  // count. The letter ё has its own case because it lies outside the а to я range in Unicode.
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

}  // namespace
}  // namespace dv
