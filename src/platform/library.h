// Libraries loaded at run time, and their functions looked up by name. The one place that
// decides where a library may come from: a system library only from the system folder (a copy
// planted beside the program is never loaded in its place), a program's own library only from
// the program's folder or from the program itself, a runtime's library only from the full path
// found for it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace dv::platform {

// A loaded library; null when it could not be loaded. Handles are not reference counted here:
// freeLibrary undoes one load.
using LibraryHandle = void*;

// Windows: a library of the system ("dwmapi.dll"), already loaded or from the system folder. It stays
// loaded for the life of the process: never pass it to freeLibrary.
LibraryHandle loadSystemLibrary(std::string_view name);
// A library in the running program's folder ("WebView2Loader.dll").
LibraryHandle loadLibraryBesideProgram(std::string_view name);
// A library at a full path (UTF-8).
LibraryHandle loadLibraryAt(const std::string& path);
void freeLibrary(LibraryHandle library);

// POSIX: a library whose bytes the program carries in itself, loaded from memory, never from a
// file another program could change between the check and the load. Null when it cannot be
// loaded, with the reason in `error`. It stays loaded for the life of the process.
LibraryHandle loadLibraryFromBytes(std::string_view name, std::span<const unsigned char> bytes, std::string& error);

// The address of the exported function `name`; null when the library or the export is missing.
void* libraryExport(LibraryHandle library, const char* name);
template <class Function>
Function libraryFunction(LibraryHandle library, const char* name) {
  return reinterpret_cast<Function>(libraryExport(library, name));
}

}  // namespace dv::platform
