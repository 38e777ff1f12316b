#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace dv::platform {
namespace {

// What CommandLineToArgvW and the C runtime read back must be the argument as given.
TEST(WindowsCommandLine, QuotesOnlyWhatNeedsItAndEscapesQuotesAndTheirBackslashes) {
  struct Case {
    const char* argument;
    const char* quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"C:\\no\\spaces", "C:\\no\\spaces"},  // backslashes alone are literal
      {"", "\"\""},                          // an empty argument still counts
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\path with\\trailing\\", "\"C:\\path with\\trailing\\\\\""},  // doubled before the closing quote
      {"a\\\"b", "\"a\\\\\\\"b\""},  // a backslash before a quote is doubled, the quote escaped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(quoteWindowsArgument(c.argument), c.quoted);
  }
}

TEST(WindowsCommandLine, TheProgramIsWrappedNotEscaped) {
  EXPECT_EQ(windowsCommandLine("C:\\Games\\DV Varer\\DV Varer.exe", {"-windowed", "a b"}),
            "\"C:\\Games\\DV Varer\\DV Varer.exe\" -windowed \"a b\"");
  EXPECT_EQ(windowsCommandLine("taskkill.exe", {"/F", "/IM", "DV Varer.exe"}), "taskkill.exe /F /IM \"DV Varer.exe\"");
}

}  // namespace
}  // namespace dv::platform
