// Lexical path cleaning, by POSIX rules and by Windows rules. Pure functions: the Windows
// form is used for manifest paths on every platform and by the Windows build for local paths.
#pragma once

#include <string>
#include <string_view>

namespace dv {

// "a//b/./c/.." -> "a/b"; "" -> "."; keeps a leading "/".
std::string cleanPosixPath(std::string_view path);

// Windows rules: "/" and "\" both separate, the result uses "\"; a volume name (drive letter
// "C:" or share prefix "\\server\share") stays in front.
std::string cleanWindowsPath(std::string_view path);
// Length of the leading volume name by Windows rules (0 when there is none).
size_t windowsVolumeNameLength(std::string_view path);
inline bool isWindowsSeparator(char c) { return c == '\\' || c == '/'; }

// Whether the path names one place whatever the working folder is. Windows rules: a drive letter
// followed by a separator, or a share or device prefix ("\\server\share"); "\Games" and
// "C:Games" depend on the current drive or its folder and are not.
bool isAbsoluteWindowsPath(std::string_view path);

// The last element of a path, after its last "/" or "\\" ("data/maps/a.pak" -> "a.pak").
inline std::string lastPathElement(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Cleaning of local paths on this platform (POSIX here, Windows rules in the Windows build).
std::string cleanLocalPath(std::string_view path);
// Absoluteness of local paths on this platform ("/" first here, Windows rules in the Windows build).
bool isAbsoluteLocalPath(std::string_view path);
// The separator cleanLocalPath writes.
#if defined(_WIN32)
inline constexpr char kLocalSeparator = '\\';
#else
inline constexpr char kLocalSeparator = '/';
#endif

}  // namespace dv
