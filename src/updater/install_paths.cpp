#include "updater/install_paths.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/fs_path.h"
#include "core/path_rules.h"
#include "core/text.h"

namespace dv::updater {

namespace {

constexpr const char* kUnsafePath = "небезопасный путь в манифесте: {}";
constexpr const char* kPathError = "ошибка пути: {}";
constexpr const char* kOutsideInstallDir = "выход за пределы папки установки: {}";

bool refusedAfterCleaning(std::string_view cleaned) {
  // "\" alone names the install folder itself, like "." does: no file can go there.
  if (cleaned == "." || cleaned == "\\" || cleaned.starts_with("..")) return true;
  // Any volume name, not only the absolute forms: a drive-relative "C:x" names another
  // drive's current folder on Windows and an alternate data stream below the install folder.
  if (windowsVolumeNameLength(cleaned) > 0) return true;
  return cleaned.size() >= 2 && isWindowsSeparator(cleaned[0]) && isWindowsSeparator(cleaned[1]);
}

std::optional<std::string> absoluteForm(const std::string& path) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(utf8Path(path.empty() ? "." : path), error);
  if (error) return std::nullopt;
  return cleanLocalPath(utf8Text(absolute.lexically_normal()));
}

}  // namespace

Result<std::string> safeInstallJoin(std::string_view installDir, std::string_view relPath) {
  const std::string quoted = quoteGo(relPath);
  // A NUL would cut the path short in the system calls that later receive it.
  if (relPath.find('\0') != std::string_view::npos) return fail(fmt::format(kUnsafePath, quoted));

  std::string_view path = relPath;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string windowsForm(path);
  std::replace(windowsForm.begin(), windowsForm.end(), '/', '\\');
  std::string cleaned = cleanWindowsPath(windowsForm);
  if (refusedAfterCleaning(cleaned)) return fail(fmt::format(kUnsafePath, quoted));

  // A single leading "\" is rooted, not absolute: it stays below the install folder.
  std::string relative = cleaned.substr(cleaned.find_first_not_of('\\'));
  std::replace(relative.begin(), relative.end(), '\\', '/');
  std::string joined =
      installDir.empty() ? cleanLocalPath(relative) : cleanLocalPath(std::string(installDir) + "/" + relative);

  auto absoluteDir = absoluteForm(std::string(installDir));
  auto absoluteJoined = absoluteForm(joined);
  if (!absoluteDir || !absoluteJoined) return fail(fmt::format(kPathError, quoted));

  std::string prefix = asciiLowerString(*absoluteDir);
  if (!prefix.ends_with(kLocalSeparator)) prefix += kLocalSeparator;
  if (*absoluteJoined != *absoluteDir && !asciiLowerString(*absoluteJoined).starts_with(prefix))
    return fail(fmt::format(kOutsideInstallDir, quoted));
  return joined;
}

}  // namespace dv::updater
