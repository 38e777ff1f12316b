// The shape of a local path, written once for both systems: where its volume name ends, its
// parent, joining two parts, and the folders that creating it passes through. Pure functions
// over text; the style is a parameter so that both systems' rules are tested on either.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dv::platform {

// POSIX: "/" separates and there is no volume name. Windows: "/" and "\" both separate, joins
// use "\", and a volume name ("C:", "\\server\share", "\\?\C:") stays in front.
enum class PathStyle { Posix, Windows };

#ifdef _WIN32
inline constexpr PathStyle kLocalPathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kLocalPathStyle = PathStyle::Posix;
#endif

// The folder part ("a/b/c" -> "a/b"; "c" -> "."). The root keeps its separator ("/a" -> "/",
// "C:\a" -> "C:\"); a bare volume name is its own parent.
std::string parentDirIn(PathStyle style, std::string_view path);
// `a` and `b` with one separator between them unless `a` already ends in one; `b` when `a` is empty.
std::string joinPathIn(PathStyle style, std::string_view a, std::string_view b);
// The folders that creating `path` with its parents passes through, outermost first, ending
// with `path` itself: each prefix that ends before a separator, past the volume name. A prefix
// that would end in a separator (doubled separators, a trailing one) is left out.
std::vector<std::string> foldersToCreate(PathStyle style, std::string_view path);

}  // namespace dv::platform
