#include "platform/mapped_file.h"


#include "platform/windows/wide.h"

namespace dv::platform {

Result<MappedFile> MappedFile::open(const std::string& path) {
  windows::Handle file(CreateFileW(windows::widePath(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(windows::systemError("open", path));
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return fail(Error("open " + path + ": not a regular file"));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return fail(windows::systemError("stat", path));
  if (size.QuadPart == 0) return MappedFile(nullptr, 0);
  // The view keeps the mapping, and the mapping the file, once both handles are closed.
  windows::Handle mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping.valid()) return fail(windows::systemError("map", path));
  void* data = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
  if (!data) return fail(windows::systemError("map", path));
  return MappedFile(static_cast<const char*>(data), static_cast<size_t>(size.QuadPart));
}

void MappedFile::unmap() {
  if (data_) UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace dv::platform
