/*
 * Builds the Windows texts of the installer and uninstaller: PowerShell scripts, uninstall command
 * lines and the report on files that stayed. The functions run nothing themselves; they return
 * strings, so what reaches a shell depends on the two quoting helpers, one for command lines and
 * one for PowerShell. A value that passes through both is quoted for the command line first, then
 * for PowerShell. The path functions work on Windows spelling, and one of them judges the output
 * of a folder dialog.
 */
#include "wininstall/windows_texts.h"

#include "core/path_rules.h"
#include "core/text.h"

namespace dv::wininstall {

namespace {

// These places are PowerShell expressions, not paths: they go into the script unquoted and are
// evaluated when it runs. removeShortcutsScript spells the same places out again, so a change here
// must be made there too.
constexpr std::string_view kDesktopPlace = "Join-Path ([Environment]::GetFolderPath('Desktop')) 'DV Varer.lnk'";
constexpr std::string_view kMenuGamePlace =
    "Join-Path ([Environment]::GetFolderPath('Programs')) 'DV Varer\\DV Varer.lnk'";
constexpr std::string_view kMenuUninstallPlace =
    "Join-Path ([Environment]::GetFolderPath('Programs')) 'DV Varer\\Удалить DV Varer.lnk'";

// PowerShell ends a single-quoted string at the typographic quotes U+2018 to U+201B as well as at
// the plain one.
bool isPowerShellQuote(char32_t rune) { return rune == U'\'' || (rune >= 0x2018 && rune <= 0x201B); }

// A value between double quotes on a Windows command line. Backslashes before the closing
// quote are doubled, or a folder such as "D:\" would escape the quote and swallow the rest.
std::string quoteCommandLineValue(std::string_view value) {
  size_t trailing = 0;
  while (trailing < value.size() && value[value.size() - 1 - trailing] == '\\') ++trailing;
  std::string out = "\"";
  out += value;
  out.append(trailing, '\\');
  out += '"';
  return out;
}

// The script becomes one line, so a # comment in any piece would swallow all that follows it.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

}  // namespace

std::vector<ShortcutKind> shortcutKinds(bool desktop, bool startMenu) {
  std::vector<ShortcutKind> kinds;
  if (desktop) kinds.push_back({true, kDesktopPlace, kDisplayName, false, kGameDescription});
  if (startMenu) {
    kinds.push_back({false, kMenuGamePlace, kDisplayName, false, kGameDescription});
    kinds.push_back({false, kMenuUninstallPlace, kUninstallTitle, true, kUninstallTitle});
  }
  return kinds;
}

// Inside single quotes PowerShell expands nothing, so only quotes need care: each is doubled in
// its own bytes, and O'Neil becomes 'O''Neil'.
std::string quotePS(std::string_view value) {
  std::string out = "'";
  while (!value.empty()) {
    auto [rune, size] = decodeRune(value);
    std::string_view bytes = value.substr(0, size);
    out += bytes;
    if (isPowerShellQuote(rune)) out += bytes;
    value.remove_prefix(size);
  }
  out += '\'';
  return out;
}

std::string windowsParentDir(std::string_view path) {
  size_t volume = windowsVolumeNameLength(path);
  size_t i = path.size();
  while (i > volume && !isWindowsSeparator(path[i - 1])) --i;
  std::string dir = cleanWindowsPath(path.substr(volume, i - volume));
  // Nothing stood between the volume and the name; a share is returned bare, without a dot stuck
  // to its name.
  if (dir == "." && volume > 2) return std::string(path.substr(0, volume));
  return std::string(path.substr(0, volume)) + dir;
}

bool isChosenFolder(std::string_view output) {
  // A cancelled dialog writes nothing, and text of several lines is an error message rather than a
  // path.
  if (output.empty() || output.find_first_of("\r\n") != std::string_view::npos) return false;
  size_t volume = windowsVolumeNameLength(output);
  // "C:" alone is relative to that drive's current folder; a share (\\server\share) is rooted.
  if (volume == 0) return false;
  // C:\Games passes, as a separator follows the volume; C:Games and C: do not.
  return output.size() > volume ? isWindowsSeparator(output[volume]) : volume > 2;
}

std::string uninstallArguments(std::string_view installDir) {
  return "--uninstall --install-dir " + quoteCommandLineValue(installDir);
}

std::string uninstallCommandLine(std::string_view launcherExe, std::string_view installDir) {
  return quoteCommandLineValue(launcherExe) + " " + uninstallArguments(installDir);
}

std::string quietUninstallCommandLine(std::string_view launcherExe, std::string_view installDir) {
  return uninstallCommandLine(launcherExe, installDir) + " --quiet";
}

std::string shortcutScript(std::string_view installDir, std::string_view launcherExe, bool desktop, bool startMenu) {
  auto kinds = shortcutKinds(desktop, startMenu);
  if (kinds.empty()) return {};
  const std::string exe = quotePS(launcherExe);
  const std::string workingFolder = quotePS(windowsParentDir(launcherExe));
  const std::string icon = quotePS(std::string(launcherExe) + ",0");
  std::vector<std::string> lines{"$ws = New-Object -ComObject WScript.Shell"};
  for (const auto& kind : kinds) {
    // The folder is made first, because Save fails when it does not exist.
    lines.push_back("$p = " + std::string(kind.windowsPlace) +
                    "; $d = Split-Path -Parent $p; if (-not (Test-Path $d)) { New-Item -ItemType Directory -Force "
                    "-Path $d | Out-Null }");
    lines.push_back("$s = $ws.CreateShortcut($p)");
    lines.push_back("$s.TargetPath = " + exe);
    // Set even when empty: CreateShortcut opens an existing link with its old values, and old
    // arguments would otherwise survive.
    lines.push_back("$s.Arguments = " + quotePS(kind.uninstall ? uninstallArguments(installDir) : ""));
    lines.push_back("$s.WorkingDirectory = " + workingFolder);
    lines.push_back("$s.IconLocation = " + icon);
    lines.push_back("$s.Description = " + quotePS(kind.description));
    lines.push_back("$s.Save()");
  }
  return joinLines(lines);
}

std::string folderDialogScript(std::string_view initialFolder) {
  // The output is the chosen path alone, in UTF-8; an empty initial folder selects nothing.
  std::vector<std::string> lines{
      "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8",
      "Add-Type -AssemblyName System.Windows.Forms",
      "$f = New-Object System.Windows.Forms.FolderBrowserDialog",
      "$f.Description = " + quotePS(kFolderDialogDescription),
      "$f.ShowNewFolderButton = $true",
  };
  if (!initialFolder.empty()) {
    std::string folder = quotePS(initialFolder);
    // LiteralPath keeps brackets in a folder name from being read as wildcards.
    lines.push_back("if (Test-Path -LiteralPath " + folder + ") { $f.SelectedPath = " + folder + " }");
  }
  // An owner window that is topmost brings the dialog up above other windows.
  lines.push_back("$o = New-Object System.Windows.Forms.Form");
  lines.push_back("$o.TopMost = $true");
  // Write adds no line break, and a cancel prints nothing; isChosenFolder relies on both.
  lines.push_back(
      "if ($f.ShowDialog($o) -eq [System.Windows.Forms.DialogResult]::OK) { [Console]::Out.Write($f.SelectedPath) }");
  lines.push_back("$o.Dispose()");
  return joinLines(lines);
}

// The menu folder goes whole, with both links in it, while on the desktop only the one link is
// removed.
std::string removeShortcutsScript() {
  return joinLines({
      "$p = Join-Path ([Environment]::GetFolderPath('Desktop')) 'DV Varer.lnk'",
      "if (Test-Path -LiteralPath $p) { Remove-Item -LiteralPath $p -Force -ErrorAction SilentlyContinue }",
      "$d = Join-Path ([Environment]::GetFolderPath('Programs')) 'DV Varer'",
      "if (Test-Path -LiteralPath $d) { Remove-Item -LiteralPath $d -Recurse -Force -ErrorAction SilentlyContinue }",
  });
}

std::string keptFilesReport(const std::vector<KeptFile>& kept) {
  // Enough names to act on; a long list of one cause says nothing more.
  constexpr size_t kNamed = 5;
  std::string out = "DV Varer удалена не полностью. Остались: ";
  for (size_t index = 0; index < kept.size() && index < kNamed; ++index) {
    const KeptFile& file = kept[index];
    if (index > 0) out += ", ";
    out += file.name;
    out += " (";
    switch (file.why) {
      case platform::Refusal::InUse:
        out += "файл открыт другой программой";
        break;
      case platform::Refusal::Denied:
        out += "нет доступа";
        break;
      case platform::Refusal::Other:
        out += file.systemReason;
        break;
    }
    out += ")";
  }
  // With seven files kept, five are named and the rest is told as 2 more.
  if (kept.size() > kNamed) out += " и ещё " + std::to_string(kept.size() - kNamed);
  out += ". Закройте игру и программы, которые могут использовать эти файлы, и повторите удаление.";
  return out;
}

}  // namespace dv::wininstall
