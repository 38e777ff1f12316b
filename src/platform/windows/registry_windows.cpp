/*
 * Reads one text value from the registry, returning nothing when the key cannot be opened, the
 * value cannot be read or its type is not REG_SZ.
 */
#include "platform/registry.h"
#include "platform/windows/wide.h"

namespace dv::platform {

std::optional<std::string> readRegistryText(RegistryRoot root, std::string_view key, std::string_view value,
                                            RegistryView view) {
  HKEY rootKey = root == RegistryRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  // Selects the 32-bit or 64-bit registry view explicitly, so the result does not depend on how
  // this program was built.
  REGSAM access = KEY_QUERY_VALUE | (view == RegistryView::Bits32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY);
  HKEY opened = nullptr;
  if (RegOpenKeyExW(rootKey, windows::toWide(key).c_str(), 0, access, &opened) != ERROR_SUCCESS) return std::nullopt;
  std::wstring name = windows::toWide(value);
  std::wstring text;
  DWORD type = 0;
  DWORD bytes = 0;
  LSTATUS status = RegQueryValueExW(opened, name.c_str(), nullptr, &type, nullptr, &bytes);
  bool read = false;
  // The value may grow between the size query and the read: a few tries.
  for (int attempt = 0; attempt < 4 && status == ERROR_SUCCESS && type == REG_SZ && !read; ++attempt) {
    // Sizes are in bytes, the string in two-byte units, plus one spare: 10 bytes give 6 units and
    // 12 bytes of room.
    text.assign(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD room = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    status = RegQueryValueExW(opened, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &room);
    if (status == ERROR_MORE_DATA) {
      // The call reported the size now needed; resetting the status lets the loop retry with it.
      bytes = room;
      status = ERROR_SUCCESS;
    } else if (status == ERROR_SUCCESS) {
      text.resize(room / sizeof(wchar_t));
      read = true;
    }
  }
  RegCloseKey(opened);
  if (!read || type != REG_SZ) return std::nullopt;
  // Stored text may or may not end with its NUL.
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return windows::fromWide(text);
}

}  // namespace dv::platform
