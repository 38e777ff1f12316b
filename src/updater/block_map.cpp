/*
 * Decides whether a manifest entry's block map can be used, checks map bytes against that entry,
 * and compares single blocks with the checked map. It also builds maps: hashWithBlockMap reads a
 * file once and feeds each buffer both to a BlockMapWriter and to the digest of the whole file.
 */
#include "updater/block_map.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "core/path_rules.h"
#include "core/text.h"
#include "platform/file_reader.h"
#include "updater/hashing.h"

namespace dv::updater {

int64_t blockCount(int64_t fileSize, int64_t blockSize) {
  if (fileSize <= 0 || blockSize <= 0) return 0;
  // Rounds up without adding the two sizes, which could overflow: with blocks of 1048576, a file
  // of 1048576 bytes has 1 block and one of 1048577 has 2.
  return (fileSize - 1) / blockSize + 1;
}

bool usableBlockMap(const FileEntry& entry) {
  if (!entry.BlockMap) return false;
  const BlockMapRef& map = *entry.BlockMap;
  // These bounds come before the size comparison below. A file of 3000000 bytes in blocks of
  // 1048576 has 3 blocks, so its map must be 96 bytes.
  if (map.BlockSize < kMinBlockSize || map.BlockSize > kMaxBlockSize || entry.Size <= 0) return false;
  // The digest names the stored copy: hexadecimal digits only.
  return map.Size == blockCount(entry.Size, map.BlockSize) * static_cast<int64_t>(kBlockDigestSize) &&
         map.SHA256.size() == 64 &&
         std::ranges::all_of(map.SHA256, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool checkByBlockAsItArrives(const FileEntry& entry) {
  return usableBlockMap(entry) && blockCount(entry.Size, entry.BlockMap->BlockSize) >= kCheckAsItArrivesFrom;
}

Result<BlockMap> BlockMap::check(std::string bytes, const FileEntry& entry) {
  const std::string name = lastPathElement(entry.Path);
  // Must come first: the lines below dereference entry.BlockMap. The exact size check then makes
  // blocks() agree with the file's block count.
  if (!usableBlockMap(entry)) return fail(fmt::format("карта блоков {} не подходит к файлу", name));
  if (static_cast<int64_t>(bytes.size()) != entry.BlockMap->Size ||
      !asciiEqualFold(platform::sha256Hex(bytes), entry.BlockMap->SHA256))
    return fail(fmt::format("ошибка проверки SHA-256 карты блоков {}", name));
  return BlockMap(std::move(bytes), entry.BlockMap->BlockSize, entry.Size);
}

bool BlockMap::matches(int64_t block, const void* data, size_t size) const {
  // The range is tested before blockLength is asked, and a block of the wrong length fails without
  // being hashed.
  if (block < 0 || block >= blocks() || static_cast<int64_t>(size) != blockLength(block)) return false;
  platform::Sha256 digest;
  digest.update(data, size);
  return matchesDigest(block, digest.finish());
}

bool BlockMap::matchesDigest(int64_t block, const std::array<uint8_t, kBlockDigestSize>& digest) const {
  if (block < 0 || block >= blocks()) return false;
  return std::memcmp(digest.data(), digests_.data() + block * kBlockDigestSize, kBlockDigestSize) == 0;
}

void BlockMapWriter::update(const char* data, size_t size) {
  while (size > 0 && blockSize_ > 0) {
    // A chunk may cross a block's end: with blocks of 4096 and 4000 bytes already in, a chunk of
    // 200 gives 96 to this block and 104 to the next.
    size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), blockSize_ - inBlock_));
    block_->update(data, take);
    data += take;
    size -= take;
    inBlock_ += static_cast<int64_t>(take);
    if (inBlock_ == blockSize_) {
      auto digest = block_->finish();
      digests_.append(reinterpret_cast<const char*>(digest.data()), digest.size());
      block_ = std::make_unique<platform::Sha256>();
      inBlock_ = 0;
    }
  }
}

std::string BlockMapWriter::finish() {
  // Only a partial last block is left to close here; a file that ends on a block boundary gets no
  // extra digest, and an empty one gets an empty map.
  if (blockSize_ > 0 && inBlock_ > 0) {
    auto digest = block_->finish();
    digests_.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  return std::move(digests_);
}

Result<FileWithMap> hashWithBlockMap(const std::string& path, int64_t blockSize) {
  auto reader = platform::FileReader::open(path);
  if (!reader) return fail(reader.error());
  platform::Sha256 whole;
  BlockMapWriter blocks(blockSize);
  FileWithMap out;
  {
    BackgroundDigest digest(whole, 4, 1 << 20);
    while (true) {
      char* buffer = digest.take();
      auto n = reader->read(buffer, digest.bufferSize());
      // Each taken buffer leaves the loop's hands once: given back on an error or at the end of
      // the file, submitted otherwise.
      if (!n || *n == 0) digest.giveBack(buffer);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      blocks.update(buffer, *n);
      digest.submit(buffer, *n);
      out.size += static_cast<int64_t>(*n);
    }
    // Must precede whole.finishHex(), since the submitted buffers reach that digest through this
    // object.
    digest.finish();
  }
  out.sha256 = whole.finishHex();
  out.map = blocks.finish();
  return out;
}

}  // namespace dv::updater
