// One file read and written at given offsets, for mending a file block by block: reads may
// come from several threads at once (each names its own offset), writes from one.
// The file is closed when the object goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/error.h"

namespace dv::platform {

class BlockFile {
 public:
  // Opens an existing regular file for reading and writing; the system's file error otherwise.
  // A link at the path is refused: what it points to, perhaps outside the folder, is never
  // written through it.
  static Result<BlockFile> openExisting(const std::string& path);
  // Creates the file, or truncates an existing one, at `size` bytes (the gap reads as zeros);
  // a link at the path is refused as above.
  static Result<BlockFile> create(const std::string& path, int64_t size);

  BlockFile(BlockFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}
  BlockFile& operator=(BlockFile&& other) noexcept {
    if (this != &other) {
      closeQuietly();
      handle_ = std::exchange(other.handle_, -1);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  BlockFile(const BlockFile&) = delete;
  BlockFile& operator=(const BlockFile&) = delete;
  ~BlockFile() { closeQuietly(); }

  Result<int64_t> size() const;
  // Cuts the file or extends it with zeros.
  Status resize(int64_t size);
  // Reads up to `size` bytes at `offset`, fewer only at the end of the file. Thread-safe.
  Result<size_t> readAt(int64_t offset, char* buffer, size_t size) const;
  // Writes all of `size` bytes at `offset`.
  Status writeAt(int64_t offset, const char* data, size_t size);
  // The file's data on the disk.
  Status flush();
  const std::string& path() const { return path_; }

 private:
  BlockFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void closeQuietly() noexcept;
  std::intptr_t handle_ = -1;  // a descriptor, or a Windows handle
  std::string path_;
};

}  // namespace dv::platform
