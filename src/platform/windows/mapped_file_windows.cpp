#include <optional>
#include <utility>

#include "platform/mapped_file.h"
#include "platform/windows/wide.h"

namespace dv::platform {

namespace {
HANDLE asHandle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::intptr_t fromHandle(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }
}  // namespace

Result<MappedFile> MappedFile::openReadOnly(const std::string& path) {
  MappedFile file;
  file.path_ = path;
  // Others may go on reading; nobody may write the file while it is mapped here.
  HANDLE handle = CreateFileW(windows::widePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(windows::systemError("open", path));
  file.handle_ = fromHandle(handle);
  if (GetFileType(handle) != FILE_TYPE_DISK) return fail(Error("open " + path + ": not a regular file"));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle, &size)) return fail(windows::systemError("stat", path));
  file.size_ = static_cast<size_t>(size.QuadPart);
  // A mapping of an empty file cannot be made; no bytes need none.
  if (file.size_ == 0) return file;
  HANDLE mapping = CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!mapping) return fail(windows::systemError("map", path));
  file.mapping_ = fromHandle(mapping);
  void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  if (!view) return fail(windows::systemError("map", path));
  file.data_ = static_cast<unsigned char*>(view);
  return file;
}

Result<MappedFile> MappedFile::createWritable(const std::string& path, int64_t size) {
  if (size < 0) return fail(Error("open " + path + ": negative size"));
  MappedFile file;
  file.path_ = path;
  file.writable_ = true;
  HANDLE handle = CreateFileW(windows::widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(windows::systemError("open", path));
  file.handle_ = fromHandle(handle);
  file.size_ = static_cast<size_t>(size);
  if (size == 0) return file;
  // Setting the end allocates the blocks, so a full disk fails here and not while writing
  // through the mapping.
  LARGE_INTEGER end{};
  end.QuadPart = size;
  if (!SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) || !SetEndOfFile(handle))
    return fail(windows::systemError("allocate", path));
  HANDLE mapping = CreateFileMappingW(handle, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                      static_cast<DWORD>(size & 0xffffffff), nullptr);
  if (!mapping) return fail(windows::systemError("map", path));
  file.mapping_ = fromHandle(mapping);
  void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
  if (!view) return fail(windows::systemError("map", path));
  file.data_ = static_cast<unsigned char*>(view);
  return file;
}

void MappedFile::release() noexcept {
  if (data_) UnmapViewOfFile(data_);
  data_ = nullptr;
  if (mapping_) CloseHandle(asHandle(mapping_));
  mapping_ = 0;
  if (handle_ != -1) CloseHandle(asHandle(handle_));
  handle_ = -1;
}

Status MappedFile::close() {
  std::optional<Error> error;
  // The view is the file cache; the system writes it out in its own time. A failure to unmap or
  // close a written file must still not pass as a finished file.
  if (data_ && !UnmapViewOfFile(data_)) error = windows::systemError("close", path_);
  data_ = nullptr;
  if (mapping_ && !CloseHandle(asHandle(mapping_)) && !error) error = windows::systemError("close", path_);
  mapping_ = 0;
  if (handle_ != -1 && !CloseHandle(asHandle(handle_)) && !error) error = windows::systemError("close", path_);
  handle_ = -1;
  if (error && writable_) return fail(*error);
  return {};
}

}  // namespace dv::platform
