// SHA-256 of a file on disk, streamed in large chunks so memory stays bounded.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace dv::updater {

struct FileDigest {
  std::string hex;        // 64 lower-case hexadecimal digits
  int64_t bytesRead = 0;
};

// Reads the whole file on the calling thread. A failure to open or read is returned as the
// file system's error; the file is closed on every path.
Result<FileDigest> FileSHA256(const std::string& path);

}  // namespace dv::updater
