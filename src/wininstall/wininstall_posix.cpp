// The desktop integration on freedesktop systems: .desktop files on the desktop and in the
// application menu, an entry file in place of the registry key, xdg-open for folders, and
// stopping the game by process id.
#include <algorithm>

#include "core/json.h"
#include "core/path_rules.h"
#include "core/text.h"
#include "platform/process.h"
#include "platform/system.h"
#include "wininstall/game_removal.h"
#include "wininstall/windows_texts.h"
#include "wininstall/wininstall.h"

namespace dv::wininstall {

namespace {

constexpr std::string_view kIconFileName = "dv-varer.svg";

// The launcher's emblem, for .desktop files and the uninstall entry.
constexpr std::string_view kEmblemSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">
<rect width="64" height="64" rx="14" fill="#0B0F16"/>
<path d="M32 8 54 20v24L32 56 10 44V20z" fill="none" stroke="#E8B04A" stroke-width="4"/>
<text x="32" y="40" font-family="sans-serif" font-size="18" font-weight="bold" fill="#E8B04A" text-anchor="middle">DV</text>
</svg>
)";

std::string homeFolder() { return platform::homeDir().value_or("."); }

std::string dataHome() {
  std::string dataHome = platform::getEnv("XDG_DATA_HOME");
  return dataHome.empty() ? platform::joinPath(homeFolder(), ".local/share") : dataHome;
}

std::string entryPath() {
  return platform::joinPath(dataHome(), "Drevanta/uninstall/" + std::string(kEntryKeyName) + ".json");
}

std::string menuFolder() { return platform::joinPath(dataHome(), "applications/" + std::string(kDisplayName)); }

// The user's desktop as xdg-user-dir names it; it answers the home folder when no desktop is
// configured, and then ~/Desktop is used.
std::string desktopFolder() {
  std::string home = homeFolder();
  if (auto answer = platform::runProgram("xdg-user-dir", {"DESKTOP"})) {
    std::string folder(trimSpace(*answer));
    if (!folder.empty() && cleanLocalPath(folder) != cleanLocalPath(home)) return folder;
  }
  return platform::joinPath(home, "Desktop");
}

std::string shortcutPath(const ShortcutKind& kind, const std::string& desktop) {
  std::string file = std::string(kind.name) + ".desktop";
  return platform::joinPath(kind.onDesktop ? desktop : menuFolder(), file);
}

// Writes the emblem to the data folder (best effort) and returns its path.
std::string writeIcon() {
  std::string folder = LauncherDataDir();
  std::string path = platform::joinPath(folder, kIconFileName);
  if (platform::makeDirs(folder)) (void)platform::replaceFile(path, kEmblemSvg, 0644);
  return path;
}

// A string value of a desktop entry: backslash and control characters escaped.
std::string entryString(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One argument of an Exec key, before the string escaping: always double-quoted, with '"',
// '`', '$' and '\' escaped inside and '%' doubled so it is no field code.
std::string execArgument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::string desktopEntry(const ShortcutKind& kind, const std::string& installDir, const std::string& launcherExe,
                         const std::string& icon) {
  std::string exec = execArgument(launcherExe);
  if (kind.uninstall) exec += " --uninstall --install-dir " + execArgument(installDir);
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + entryString(kind.name) + "\n";
  text += "Comment=" + entryString(kind.description) + "\n";
  text += "Exec=" + entryString(exec) + "\n";
  text += "Path=" + entryString(platform::parentDir(launcherExe)) + "\n";
  text += "Icon=" + entryString(icon) + "\n";
  text += "Terminal=false\nCategories=Game;\n";
  return text;
}

// A POSIX shell word: single quotes, an apostrophe written as '\''.
std::string shellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  out += '\'';
  return out;
}

std::string shellUninstallCommand(const std::string& launcherExe, const std::string& installDir) {
  return shellQuote(launcherExe) + " --uninstall --install-dir " + shellQuote(installDir);
}

}  // namespace

std::string DefaultInstallDir() {
  auto home = homeFolder();
  if (platform::fileInfo(platform::joinPath(home, "Games")).type == platform::FileType::Folder)
    return platform::joinPath(platform::joinPath(home, "Games"), "DV Varer");
  std::string localAppData = platform::getEnv("LOCALAPPDATA");
  if (!localAppData.empty()) return platform::joinPath(platform::joinPath(localAppData, "Drevanta"), "DV Varer");
  return platform::joinPath(platform::joinPath(dataHome(), "Drevanta"), "DV Varer");
}

Status CreateShortcuts(const std::string& installDir, const std::string& launcherExe, bool desktop, bool startMenu) {
  auto kinds = shortcutKinds(desktop, startMenu);
  if (kinds.empty()) return {};
  std::string icon = writeIcon();
  std::string desktopDir = desktop ? desktopFolder() : std::string();
  for (const auto& kind : kinds) {
    std::string path = shortcutPath(kind, desktopDir);
    if (auto made = platform::makeDirs(platform::parentDir(path)); !made) return fail(made.error());
    // Launchers on the desktop run only when marked executable.
    if (auto written = platform::replaceFile(path, desktopEntry(kind, installDir, launcherExe, icon), 0755); !written)
      return fail(written.error().error);
  }
  return {};
}

Status RegisterUninstaller(const std::string& installDir, const std::string& launcherExe, const std::string& version,
                           uint64_t estimatedSizeKB) {
  std::string path = entryPath();
  if (auto made = platform::makeDirs(platform::parentDir(path)); !made) return fail(made.error());
  // Values this write does not name stay, as in a registry key.
  Json entry = Json::object();
  if (auto existing = platform::readFile(path)) {
    if (auto parsed = parseJson(*existing); parsed && parsed->is_object()) entry = std::move(*parsed);
  }
  entry["DisplayName"] = kDisplayName;
  entry["DisplayVersion"] = version;
  entry["Publisher"] = kPublisher;
  entry["DisplayIcon"] = writeIcon();
  entry["InstallLocation"] = installDir;
  entry["UninstallString"] = shellUninstallCommand(launcherExe, installDir);
  entry["QuietUninstallString"] = shellUninstallCommand(launcherExe, installDir) + " --quiet";
  entry["NoModify"] = 1;
  entry["NoRepair"] = 1;
  // A 32-bit value; a size beyond it is shown as the largest one rather than wrapped.
  if (estimatedSizeKB > 0) entry["EstimatedSize"] = std::min<uint64_t>(estimatedSizeKB, UINT32_MAX);
  if (auto written = platform::replaceFile(path, writeJson(entry, {.indent = 2}), 0644); !written)
    return fail(written.error().error);
  return {};
}

Status UnregisterUninstaller() { return platform::removePath(entryPath()); }  // a missing entry is no error

// The folder dialog belongs to the window, which shows it with its own toolkit
// (folder_dialog_gtk.cpp).

void OpenExplorerFolder(const std::string& folder) {
  (void)platform::makeDirs(folder);
  (void)platform::startDetached("xdg-open", {folder});
}

void removeShortcuts() {
  (void)platform::removePath(platform::joinPath(desktopFolder(), std::string(kDisplayName) + ".desktop"));
  (void)platform::removeTree(menuFolder());
}

}  // namespace dv::wininstall
