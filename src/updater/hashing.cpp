#include "updater/hashing.h"

#include <memory>

#include "platform/crypto.h"
#include "platform/file_reader.h"

namespace dv::updater {

namespace {
// Large enough that the per-call overhead vanishes next to the digest itself.
constexpr size_t kHashBufferSize = 1 << 20;
}  // namespace

Result<FileDigest> FileSHA256(const std::string& path) {
  auto reader = platform::FileReader::open(path);
  if (!reader) return fail(reader.error());
  auto buffer = std::make_unique_for_overwrite<char[]>(kHashBufferSize);
  platform::Sha256 digest;
  int64_t total = 0;
  for (;;) {
    auto n = reader->read(buffer.get(), kHashBufferSize);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    digest.update(buffer.get(), *n);
    total += static_cast<int64_t>(*n);
  }
  return FileDigest{digest.finishHex(), total};
}

}  // namespace dv::updater
