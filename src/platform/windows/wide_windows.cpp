/*
 * Converts text between UTF-8 and UTF-16, puts paths into a form the wide Windows calls accept at
 * any usual length, and words system error codes as Error values.
 */
#include "platform/windows/wide.h"

namespace dv::platform::windows {

std::wstring toWide(std::string_view text) {
  if (text.empty()) return {};
  // The first call only measures, the second fills. With an explicit length no terminator is
  // counted, so the string holds exactly the text.
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string fromWide(std::wstring_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring widePath(std::string_view path) {
  std::wstring wide = toWide(path);
  for (auto& c : wide)
    if (c == L'/') c = L'\\';
  // MAX_PATH is 260, so 247 units pass as they are and 248 take the long form; folder creation has
  // this lower limit, which leaves room for an 8.3 name.
  if (wide.size() < MAX_PATH - 12 || wide.starts_with(L"\\\\?\\")) return wide;
  // The \\?\ form is taken literally by the system: it must be absolute and hold no "." or
  // ".." parts, which GetFullPathNameW resolves.
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return wide;
  std::wstring full(size, L'\0');
  size = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  // The measuring call counts the terminator and the filling call does not, so this drops the
  // trailing null.
  full.resize(size);
  // A share keeps its name but loses its two leading backslashes: \\server\share\x becomes
  // \\?\UNC\server\share\x.
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::string systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  // Inserts are ignored because a text with %1 in it would need arguments that are not at hand
  // here.
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer) {
    std::wstring_view view(buffer, length);
    while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r')) view.remove_suffix(1);
    text = fromWide(view);
  }
  if (buffer) LocalFree(buffer);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

Error systemError(std::string_view operation, std::string_view path, DWORD code) {
  return Error(std::string(operation) + " " + std::string(path) + ": " + systemMessage(code), ErrorCode::Disk);
}

}  // namespace dv::platform::windows
