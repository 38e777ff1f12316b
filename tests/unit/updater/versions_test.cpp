#include "updater/versions.h"

#include <gtest/gtest.h>

namespace dv::updater {
namespace {

TEST(CompareVersions, OrdersByNumericParts) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"0.9.4.70", "0.9.4.69", 1},
      {" v2 ", "2.0.0", 0},  // white space and one lower-case "v" go
      {"1.x", "1", 0},       // a part that is not a number counts 0
      {"V2", "1", -1},       // a capital "V" stays, so the part is 0
      {"v1.2", "1.2.0", 0},
      {"1.10", "1.9", 1},  // numbers, not text
      {"1.2-beta", "1.0", 0},
      {"vv1", "0", 0},  // only one "v" is removed
      {"", "0.0", 0},
      {"1..2", "1.0.2", 0},
      {"+3", "3", 0},
      {"-1", "0", -1},
      {"99999999999999999999", "9223372036854775807", 0},  // clamps to the 64-bit limit
      {"-99999999999999999999", "-9223372036854775808", 0},
      {"2.0.0.1", "2", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CompareVersions(c.a, c.b), c.expected);
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.expected);
  }
}

}  // namespace
}  // namespace dv::updater
