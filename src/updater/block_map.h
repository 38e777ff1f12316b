// Block maps: the SHA-256 of each fixed-size block of a file, 32 raw bytes per block in order,
// the last block being the file's remainder. A map is published beside the files and named by
// its file's manifest entry (size, SHA-256, block size), so a block that matches its map is
// as trusted as the signed manifest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/crypto.h"
#include "updater/records.h"

namespace dv::updater {

inline constexpr int64_t kDefaultBlockSize = 1 << 20;
// A block is held in memory whole while it is checked; a map outside these sizes is not used.
inline constexpr int64_t kMinBlockSize = 4 << 10;
inline constexpr int64_t kMaxBlockSize = 64 << 20;
inline constexpr size_t kBlockDigestSize = 32;
// Where the launcher keeps the maps it fetched, below the install folder, by their SHA-256.
inline constexpr const char* kBlockMapFolder = ".dv_blockmaps";

int64_t blockCount(int64_t fileSize, int64_t blockSize);

// A map that the entry names and that this launcher can use: a block size within bounds and
// exactly one digest per block of the file. Says nothing of the map's content.
bool usableBlockMap(const FileEntry& entry);

// Whether a download of the entry is checked against its map as it arrives: the map costs a
// request before the first byte, which a file of many blocks repays by being checked on every
// core. A shorter file is checked by its whole digest, and wants its map only if that fails.
inline constexpr int64_t kCheckAsItArrivesFrom = 64;  // blocks
bool checkByBlockAsItArrives(const FileEntry& entry);

// A map's bytes, checked against the entry: usable, of the signed size and SHA-256.
class BlockMap {
 public:
  static Result<BlockMap> check(std::string bytes, const FileEntry& entry);

  int64_t blockSize() const { return blockSize_; }
  int64_t fileSize() const { return fileSize_; }
  int64_t blocks() const { return static_cast<int64_t>(digests_.size() / kBlockDigestSize); }
  int64_t blockOffset(int64_t block) const { return block * blockSize_; }
  int64_t blockLength(int64_t block) const { return std::min(blockSize_, fileSize_ - block * blockSize_); }
  bool matches(int64_t block, const void* data, size_t size) const;
  // Whether a whole block's SHA-256 is the map's for that block.
  bool matchesDigest(int64_t block, const std::array<uint8_t, kBlockDigestSize>& digest) const;

 private:
  BlockMap(std::string digests, int64_t blockSize, int64_t fileSize)
      : digests_(std::move(digests)), blockSize_(blockSize), fileSize_(fileSize) {}
  std::string digests_;
  int64_t blockSize_;
  int64_t fileSize_;
};

// Builds a map from a file's bytes as they stream past, in any chunk sizes; a block size of 0
// builds none.
class BlockMapWriter {
 public:
  explicit BlockMapWriter(int64_t blockSize) : blockSize_(blockSize), block_(std::make_unique<platform::Sha256>()) {}
  void update(const char* data, size_t size);
  // The map; the writer must not be used afterwards.
  std::string finish();

 private:
  int64_t blockSize_;
  int64_t inBlock_ = 0;
  std::unique_ptr<platform::Sha256> block_;
  std::string digests_;
};

// A file's SHA-256 and its block map (none for a block size of 0) from one read; the two
// digests run on two threads.
struct FileWithMap {
  std::string sha256;
  int64_t size = 0;
  std::string map;
};
Result<FileWithMap> hashWithBlockMap(const std::string& path, int64_t blockSize);

}  // namespace dv::updater
