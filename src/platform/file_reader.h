// Sequential reading of one file in large chunks, for digests over big game files.
// Not thread-safe; one reader belongs to one task. The file is closed when the reader goes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/error.h"

namespace dv::platform {

class FileReader {
 public:
  // Opens the file for reading; fails with the system's "open <path>: ..." error.
  static Result<FileReader> open(const std::string& path);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Reads up to `size` bytes; 0 means the end of the file. Blocks.
  Result<size_t> read(char* buffer, size_t size);

 private:
  FileReader(int handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  int handle_ = -1;
  std::string path_;
};

}  // namespace dv::platform
