// A whole file mapped read-only, for work that needs a large file as one block of memory (a
// patch's base) without copying it into the heap: its pages are the page cache's, not ours.
// Not thread-safe to move; the mapping is undone when the object goes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace dv::platform {

class MappedFile {
 public:
  // Maps the regular file at `path`; fails with the system's "open <path>: ..." style error.
  // An empty file gives an empty view. The file must not shrink while it is mapped.
  static Result<MappedFile> open(const std::string& path);

  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&& other) noexcept {
    if (this != &other) {
      unmap();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { unmap(); }

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  MappedFile(const char* data, size_t size) : data_(data), size_(size) {}
  void unmap();  // the system half
  const char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace dv::platform
