/*
 * Reads, writes and resizes a file through one synchronous Win32 handle. Both openExisting and
 * create obtain it from openRegular, so what they return stands on a regular disk file. The handle
 * is kept as an integer, -1 meaning none, and the path serves only to word errors. Transfers loop
 * until the whole size is done; a read may also stop early at the end of the file.
 */
#include "platform/block_file.h"

#include <algorithm>

#include "platform/windows/wide.h"

namespace dv::platform {

namespace {
HANDLE asHandle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

Result<HANDLE> openRegular(const std::string& path, DWORD disposition) {
  // Readers may share the file; nobody else writes it while it is mended. A link is opened as
  // itself, not what it points to, and then refused.
  HANDLE handle =
      CreateFileW(windows::widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(windows::systemError("open", path));
  BY_HANDLE_FILE_INFORMATION info{};
  // The checks question the open handle, not the path, so they hold for the very file that will be
  // used. The type is asked first, since only a disk file has the information read next.
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(handle);
    return fail(Error("open " + path + ": not a regular file"));
  }
  return handle;
}

OVERLAPPED at(int64_t offset) {
  OVERLAPPED overlapped{};
  // The 64-bit offset is split into two 32-bit halves: 5 GiB (0x140000000) becomes Offset
  // 0x40000000 and OffsetHigh 1.
  overlapped.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  overlapped.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return overlapped;
}
}  // namespace

Result<BlockFile> BlockFile::openExisting(const std::string& path) {
  auto handle = openRegular(path, OPEN_EXISTING);
  if (!handle) return fail(handle.error());
  return BlockFile(reinterpret_cast<std::intptr_t>(*handle), path);
}

Result<BlockFile> BlockFile::create(const std::string& path, int64_t size) {
  auto handle = openRegular(path, CREATE_ALWAYS);
  if (!handle) return fail(handle.error());
  BlockFile file(reinterpret_cast<std::intptr_t>(*handle), path);
  // CREATE_ALWAYS has emptied any earlier file, so this grows it from length 0.
  if (auto resized = file.resize(size); !resized) return fail(resized.error());
  return file;
}

Result<int64_t> BlockFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(asHandle(handle_), &size)) return fail(windows::systemError("stat", path_));
  return static_cast<int64_t>(size.QuadPart);
}

Status BlockFile::resize(int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(asHandle(handle_), FileEndOfFileInfo, &end, sizeof end))
    return fail(windows::systemError("truncate", path_));
  return {};
}

// Positioned reads and writes through OVERLAPPED offsets on a synchronous handle: each names
// its own offset, so concurrent reads do not share a file pointer.
Result<size_t> BlockFile::readAt(int64_t offset, char* buffer, size_t size) const {
  size_t done = 0;
  while (done < size) {
    OVERLAPPED overlapped = at(offset + static_cast<int64_t>(done));
    // ReadFile counts in 32 bits, so a larger request goes in pieces of at most 1 GiB.
    DWORD want = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(asHandle(handle_), buffer + done, want, &got, &overlapped)) {
      // Reading at or past the end fails with this code, which is no error here: 100 bytes asked
      // at offset 950 of a 1000-byte file return 50.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return fail(windows::systemError("read", path_));
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

Status BlockFile::writeAt(int64_t offset, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    OVERLAPPED overlapped = at(offset + static_cast<int64_t>(done));
    DWORD want = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
    DWORD wrote = 0;
    // A write that moves nothing counts as a failure; otherwise the loop would never end.
    if (!WriteFile(asHandle(handle_), data + done, want, &wrote, &overlapped) || wrote == 0)
      return fail(windows::systemError("write", path_));
    done += wrote;
  }
  return {};
}

Status BlockFile::flush() {
  if (!FlushFileBuffers(asHandle(handle_))) return fail(windows::systemError("flush", path_));
  return {};
}

void BlockFile::closeQuietly() noexcept {
  if (handle_ != -1) CloseHandle(asHandle(handle_));
  // Forgetting the handle makes a second call do nothing.
  handle_ = -1;
}

}  // namespace dv::platform
