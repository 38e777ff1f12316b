#include "core/path_rules.h"

namespace dv {

namespace {

// Cleans `path` (without volume) with separator `sep`, where `isSep` says what separates.
template <class IsSep>
std::string cleanElements(std::string_view path, char sep, IsSep isSep) {
  bool rooted = !path.empty() && isSep(path[0]);
  size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back(sep);
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSep(path[r])) {  // NOLINT(bugprone-branch-clone): a separator and a "." are both skipped
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && r + 1 < n && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !isSep(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      for (; r < n && !isSep(path[r]); ++r) out.push_back(path[r]);
    }
  }
  return out;
}

}  // namespace

std::string cleanPosixPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string out = cleanElements(path, '/', [](char c) { return c == '/'; });
  if (out.empty()) return ".";
  return out;
}

size_t windowsVolumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') {
    char c = path[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 2;
  }
  if (path.size() >= 2 && isWindowsSeparator(path[0]) && isWindowsSeparator(path[1])) {
    // "\\server\share": the volume runs to the second separator after the prefix.
    size_t prefix = 2;
    if (path.size() >= 4 && (path[2] == '.' || path[2] == '?') && isWindowsSeparator(path[3])) {
      // Device paths \\.\X and \\?\X: the next element is part of the volume.
      size_t i = 4;
      while (i < path.size() && !isWindowsSeparator(path[i])) ++i;
      return i;
    }
    int count = 0;
    for (size_t i = prefix; i < path.size(); ++i) {
      if (isWindowsSeparator(path[i]) && ++count == 2) return i;
    }
    return path.size();
  }
  return 0;
}

std::string cleanWindowsPath(std::string_view original) {
  size_t volumeLength = windowsVolumeNameLength(original);
  std::string volume(original.substr(0, volumeLength));
  for (auto& c : volume)
    if (c == '/') c = '\\';
  std::string_view path = original.substr(volumeLength);
  if (path.empty()) {
    if (volumeLength > 1 && isWindowsSeparator(original[0]) && isWindowsSeparator(original[1])) return volume;
    return volume + ".";
  }
  std::string out = cleanElements(path, '\\', isWindowsSeparator);
  if (out.empty()) out.push_back('.');  // (assigning a literal here trips a false -Wrestrict in GCC 12)
  if (volumeLength == 0) {
    // A colon in the first element would turn "a/../c:" into a drive; keep it relative.
    for (char c : out) {
      if (c == '\\') break;
      if (c == ':') return ".\\" + out;
    }
    if (out.size() >= 3 && out[0] == '\\' && out[1] == '?' && out[2] == '?') return "\\." + out;
  }
  return volume + out;
}

bool isAbsoluteWindowsPath(std::string_view path) {
  size_t volume = windowsVolumeNameLength(path);
  if (volume == 0) return false;
  if (isWindowsSeparator(path[0])) return true;  // a share or a device
  return path.size() > volume && isWindowsSeparator(path[volume]);
}

bool isAbsoluteLocalPath(std::string_view path) {
#if defined(_WIN32)
  return isAbsoluteWindowsPath(path);
#else
  return path.starts_with('/');
#endif
}

std::string cleanLocalPath(std::string_view path) {
#if defined(_WIN32)
  return cleanWindowsPath(path);
#else
  return cleanPosixPath(path);
#endif
}

}  // namespace dv
