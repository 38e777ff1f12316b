#include "platform/library.h"
#include "platform/system.h"
#include "platform/windows/wide.h"

namespace dv::platform {

using windows::toWide;

LibraryHandle loadSystemLibrary(std::string_view name) {
  std::wstring wide = toWide(name);
  if (HMODULE loaded = GetModuleHandleW(wide.c_str())) return loaded;
  return LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

LibraryHandle loadLibraryBesideProgram(std::string_view name) {
  std::string program = executablePath();
  if (program.empty()) return nullptr;
  return loadLibraryAt(joinPath(parentDir(program), name));
}

LibraryHandle loadLibraryAt(const std::string& path) {
  // A fully qualified path with backslashes, as LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR asks for.
  std::wstring wide = toWide(path);
  for (wchar_t& c : wide)
    if (c == L'/') c = L'\\';
  // The library's own folder is searched for the libraries it needs, as for a program; the
  // caller's folder and the working folder are not.
  return LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

void freeLibrary(LibraryHandle library) {
  if (library) FreeLibrary(static_cast<HMODULE>(library));
}

void* libraryExport(LibraryHandle library, const char* name) {
  if (!library) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace dv::platform
