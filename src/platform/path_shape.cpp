/*
 * Splits and joins paths purely as text, without looking at the disk. The style decides which
 * separators count and whether a leading volume name is kept whole; the short forms at the end use
 * the local style.
 */
#include "platform/path_shape.h"

#include "core/path_rules.h"
#include "platform/system.h"

namespace dv::platform {

namespace {

std::string_view separators(PathStyle style) { return style == PathStyle::Windows ? "/\\" : "/"; }

bool isSeparator(PathStyle style, char c) { return separators(style).find(c) != std::string_view::npos; }

size_t volumeLength(PathStyle style, std::string_view path) {
  return style == PathStyle::Windows ? windowsVolumeNameLength(path) : 0;
}

}  // namespace

std::string parentDirIn(PathStyle style, std::string_view path) {
  const size_t volume = volumeLength(style, path);
  const size_t slash = path.find_last_of(separators(style));
  // Without a separator after the volume the parent is the volume itself, or "." when there is
  // none.
  if (slash == std::string_view::npos || slash < volume) return volume ? std::string(path.substr(0, volume)) : ".";
  // The root keeps its separator: "/a" gives "/".
  if (slash == volume) return std::string(path.substr(0, volume + 1));
  return std::string(path.substr(0, slash));
}

std::string joinPathIn(PathStyle style, std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (!isSeparator(style, out.back())) out.push_back(style == PathStyle::Windows ? '\\' : '/');
  out += b;
  return out;
}

// Lists each prefix, parents first, so they can be created in order. "/a//b/" gives "/a" and
// "/a//b"; the root, the doubled separator and the trailing one add nothing.
std::vector<std::string> foldersToCreate(PathStyle style, std::string_view path) {
  const size_t volume = volumeLength(style, path);
  std::vector<std::string> folders;
  for (size_t i = volume; i <= path.size();) {
    size_t next = path.find_first_of(separators(style), i);
    if (next == std::string_view::npos) next = path.size();
    // A prefix of the volume name alone, or one that ends in a separator, is no new folder.
    if (next > volume && !isSeparator(style, path[next - 1])) folders.emplace_back(path.substr(0, next));
    i = next + 1;
  }
  return folders;
}

// The system's own spelling of paths.
std::string parentDir(std::string_view path) { return parentDirIn(kLocalPathStyle, path); }

std::string joinPath(std::string_view a, std::string_view b) { return joinPathIn(kLocalPathStyle, a, b); }

}  // namespace dv::platform
