// A whole file mapped into memory: read-only for a file that must never change, or writable
// for a new file of a size known in advance. Mapped pages belong to the file cache, not to the
// process's own memory, so even a file of gigabytes costs the process little.
// Not thread-safe; one mapping belongs to one task. It is unmapped and closed when it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/error.h"

namespace dv::platform {

class MappedFile {
 public:
  // Maps an existing regular file for reading only; the file is never written through it.
  // An empty file maps as no bytes (data() is null). Fails with the system's file error.
  static Result<MappedFile> openReadOnly(const std::string& path);
  // Creates the file, or truncates an existing one, reserves `size` bytes of disk for it (so a
  // full disk fails here instead of while writing through the mapping) and maps it writable.
  static Result<MappedFile> createWritable(const std::string& path, int64_t size);

  MappedFile(MappedFile&& other) noexcept { take(other); }
  MappedFile& operator=(MappedFile&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { release(); }

  const unsigned char* data() const { return data_; }
  // Null for a read-only mapping.
  unsigned char* writableData() { return writable_ ? data_ : nullptr; }
  size_t size() const { return size_; }

  // Unmaps and closes now; for a writable mapping, reports a failure to write the file out.
  Status close();

 private:
  MappedFile() = default;
  void release() noexcept;  // unmaps and closes, ignoring failures
  void take(MappedFile& other) noexcept {
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    writable_ = other.writable_;
    handle_ = std::exchange(other.handle_, -1);
    mapping_ = std::exchange(other.mapping_, 0);
    path_ = std::move(other.path_);
  }

  unsigned char* data_ = nullptr;
  size_t size_ = 0;
  bool writable_ = false;
  std::intptr_t handle_ = -1;  // the file: a descriptor, or a Windows handle
  std::intptr_t mapping_ = 0;  // Windows only: the mapping object
  std::string path_;
};

}  // namespace dv::platform
