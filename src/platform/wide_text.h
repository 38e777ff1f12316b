// UTF-8 and UTF-16 at the Windows boundary, for the parts above the platform that call the
// system themselves (the window host, the desktop integration). Only std types, so that no
// caller needs the platform's own headers; defined in the Windows build only.
#pragma once

#include <string>
#include <string_view>

namespace dv::platform::windows {

std::wstring toWide(std::string_view text);
std::string fromWide(std::wstring_view text);

// A path for the wide file calls: separators made backslashes, and an absolute path given the
// \\?\ form so that it may exceed MAX_PATH (260 characters).
std::wstring widePath(std::string_view path);

}  // namespace dv::platform::windows
