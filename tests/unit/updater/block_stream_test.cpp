/*
 * Checks that a file arriving in pieces is verified block by block against its map. mapOf
 * describes the good file, and stream sends a possibly damaged copy through StreamBlockCheck by
 * repeated take and submit and one closing finish. The outcome must be the same for one, two or
 * three workers.
 */
#include "updater/block_stream.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "updater/block_map.h"

namespace dv::updater {
namespace {

constexpr int64_t kBlock = kMinBlockSize;

std::string content(size_t size) {
  std::string data(size, '\0');
  // i * 131 alone repeats every 256 bytes; adding i / 7 shifts the pattern, so neighbouring runs
  // differ.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + i / 7);
  return data;
}

BlockMap mapOf(const std::string& data) {
  BlockMapWriter writer(kBlock);
  writer.update(data.data(), data.size());
  std::string digests = writer.finish();
  FileEntry entry;
  entry.Path = "data/a.pak";
  entry.Size = static_cast<int64_t>(data.size());
  entry.BlockMap =
      BlockMapRef{"/files/map", static_cast<int64_t>(digests.size()), platform::sha256Hex(digests), kBlock};
  // The digests are moved only now, after their size and hash went into the entry; an earlier move
  // would leave the entry describing a moved-from string.
  auto map = BlockMap::check(std::move(digests), entry);
  EXPECT_TRUE(map) << map.error().message();
  return std::move(*map);
}

// Streams `bytes` into the check in pieces of uneven sizes, each within room().
StreamBlockCheck::Outcome stream(const BlockMap& map, int64_t from, const std::string& bytes, unsigned workers) {
  StreamBlockCheck check(map, from, workers);
  for (size_t at = 0, piece = 0; at < bytes.size(); ++piece) {
    char* buffer = check.take();
    // The remainder is taken before the addition: 700, 1611, 2522 and so on up to 5255, then 1166.
    // Pieces therefore meet block borders at changing offsets.
    const size_t size = std::min({check.room(), bytes.size() - at, 700 + piece * 911 % 5000});
    std::memcpy(buffer, bytes.data() + at, size);
    check.submit(buffer, size);
    at += size;
  }
  return check.finish();
}

TEST(StreamBlockCheck, FindsTheFirstBadBlockAndTheGoodOnesBeforeIt) {
  // Five whole blocks and a partial one.
  const std::string file = content(5 * kBlock + 1234);
  const BlockMap map = mapOf(file);
  const int64_t size = static_cast<int64_t>(file.size());
  // Returns the whole file, so a case that starts later must cut it with substr. XOR with a
  // nonzero value is sure to change the byte.
  auto flipped = [&](std::initializer_list<int64_t> at) {
    std::string data = file;
    for (int64_t i : at) data[static_cast<size_t>(i)] ^= 0x5a;
    return data;
  };
  struct Case {
    const char* name;
    int64_t from;
    std::string stream;  // the file's bytes from `from` on, as they arrive
    // An offset in the file, not in the stream: starting at block 2 with that block wrong gives 2
    // * kBlock. A block cut off by the end of the stream is neither good nor bad.
    int64_t goodEnd;
    std::optional<int64_t> firstBad;
  };
  const Case cases[] = {
      {"the whole file", 0, file, size, std::nullopt},
      {"a byte wrong in block 3", 0, flipped({3 * kBlock + 9}), 3 * kBlock, 3},
      {"blocks 1 and 4 wrong", 0, flipped({kBlock, 4 * kBlock + 1}), kBlock, 1},
      {"the last, partial block wrong", 0, flipped({size - 1}), 5 * kBlock, 5},
      {"ends inside block 4", 0, file.substr(0, 4 * kBlock + 10), 4 * kBlock, std::nullopt},
      {"from block 2", 2 * kBlock, file.substr(2 * kBlock), size, std::nullopt},
      {"from block 2, block 2 wrong", 2 * kBlock, flipped({2 * kBlock}).substr(2 * kBlock), 2 * kBlock, 2},
      {"bytes past the end", 0, file + "tail", size, std::nullopt},
  };
  for (unsigned workers : {1u, 2u, 3u})
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << workers << " workers");
      auto outcome = stream(map, c.from, c.stream, workers);
      EXPECT_EQ(outcome.goodEnd, c.goodEnd);
      EXPECT_EQ(outcome.firstBad, c.firstBad);
    }
}

}  // namespace
}  // namespace dv::updater
