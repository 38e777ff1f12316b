// Libraries loaded from bytes the program carries (POSIX): the window's parts come this way.
#include "platform/library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace dv::platform {
namespace {

std::vector<unsigned char> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(LibraryFromBytes, LoadsALibraryAndFindsItsFunction) {
  std::vector<unsigned char> bytes = bytesOf(testing::readFile(DV_TEST_LIBRARY_MODULE));
  ASSERT_FALSE(bytes.empty());
  std::string error;
  LibraryHandle library = loadLibraryFromBytes("dv-test-library", bytes, error);
  ASSERT_NE(library, nullptr) << error;
  using Answer = int (*)(int);
  auto answer = libraryFunction<Answer>(library, "dvTestLibraryAnswer");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(20), 41);
  EXPECT_EQ(libraryExport(library, "noSuchFunction"), nullptr);
}

// Only whole libraries are given: the program carries them in its own signed file. (The system's
// loader reads the headers but maps a library cut short anyway, and faults on it.)
TEST(LibraryFromBytes, BytesThatAreNoLibraryLoadNothingAndSayWhy) {
  const struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"nothing", {}},
      {"text", bytesOf("not a library")},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(loadLibraryFromBytes("dv-test-broken", c.bytes, error), nullptr) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

}  // namespace
}  // namespace dv::platform
