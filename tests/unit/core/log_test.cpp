/*
 * Matches the whole line from formatLogLine, so text after the message, even a newline, fails.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace dv {
namespace {

TEST(Log, LineStartsWithLocalDateAndTime) {
  std::string line = formatLogLine("listen: busy");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listen: busy)"))) << line;
}

}  // namespace
}  // namespace dv
