#include "updater/hashing.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "support/temp_dir.h"

namespace dv::updater {
namespace {

TEST(FileSHA256, DigestsWholeFiles) {
  dv::testing::TempDir dir;
  // Larger than the read buffer, with a tail, so chunk joins are covered.
  std::string large((1 << 20) * 2 + 17, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 + i / 7);

  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"large", large, platform::sha256Hex(large)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto digest = FileSHA256(dir.write(c.name, c.content));
    ASSERT_TRUE(digest.has_value()) << digest.error().message();
    EXPECT_EQ(digest->hex, c.expected);
    EXPECT_EQ(digest->bytesRead, static_cast<int64_t>(c.content.size()));
  }
}

TEST(FileSHA256, ReturnsOpenAndReadErrors) {
  dv::testing::TempDir dir;
  auto missing = FileSHA256(dir.file("absent"));
  ASSERT_FALSE(missing.has_value());
#ifdef _WIN32
  // The reason is the system's own text, which differs between Windows versions.
  EXPECT_TRUE(missing.error().message().starts_with("open " + dir.file("absent") + ": ")) << missing.error().message();
  EXPECT_GT(missing.error().message().size(), ("open " + dir.file("absent") + ": ").size());
#else
  EXPECT_EQ(missing.error().message(), "open " + dir.file("absent") + ": No such file or directory");

  // Opens fine but every read fails: the process's memory at offset 0 is unmapped.
  auto unreadable = FileSHA256("/proc/self/mem");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().message().starts_with("read /proc/self/mem: ")) << unreadable.error().message();
#endif
}

}  // namespace
}  // namespace dv::updater
