// The names and texts of the desktop integration, and the Windows forms built from them:
// PowerShell literals and scripts, and the uninstall command lines. Pure functions, compiled
// everywhere so that they are tested on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/system.h"

namespace dv::wininstall {

inline constexpr std::string_view kDisplayName = "DV Varer";
inline constexpr std::string_view kPublisher = "Drevanta Games";
inline constexpr std::string_view kGameDescription = "DV Varer — Drevanta Games";
inline constexpr std::string_view kUninstallTitle = "Удалить DV Varer";
inline constexpr std::string_view kFolderDialogDescription = "Выберите папку для установки DV Varer";
inline constexpr std::string_view kEntryKeyName = "DVVarer";

// The names removed from the install folder, in this order; the profile rows only when the
// profile is not kept. Anything else in the folder stays.
struct RemovedName {
  std::string_view name;
  bool profile;
};
// The previous installed state that an interrupted update set aside goes with the state itself.
inline constexpr RemovedName kRemovedNames[] = {
    {"DV Varer.exe", false},
    {"assets.pak", false},
    {".dv_installed.json", false},
    {".dv_installed.json.applying", false},
    {".dv_verified.json", false},
    {".dv_verified.json.tmp", false},
    {".dv_staging", false},
    {".dv_blockmaps", false},
    {"cache", false},
    {"launcher.log", false},
    {".dv_files.json.tmp", false},
    {"config.json", true},
    {"profile.json", true},
};

// What an uninstall could not remove, and the player's reason in the system's own words
// when it is neither a file in use nor a missing right.
struct KeptFile {
  std::string name;
  platform::Refusal why;
  std::string systemReason;
};
// The Russian report of an incomplete uninstall: what stayed, why, and what to do.
std::string keptFilesReport(const std::vector<KeptFile>& kept);

// One shortcut of the table: where it goes, what it is called, what it says.
struct ShortcutKind {
  bool onDesktop;                 // else in the application menu's "DV Varer" folder
  std::string_view windowsPlace;  // PowerShell expression of the link's path
  std::string_view name;          // file name without extension
  bool uninstall;                 // carries the uninstall arguments
  std::string_view description;
};
// The shortcuts to make for the two flags, in the order desktop, menu game, menu uninstall.
std::vector<ShortcutKind> shortcutKinds(bool desktop, bool startMenu);

// A single-quoted PowerShell literal: the apostrophe and U+2018..U+201B, which PowerShell
// treats as the same quote, are doubled, so no value can end the literal early.
std::string quotePS(std::string_view value);

// The folder part of a Windows path ("C:\a\b.exe" -> "C:\a", "C:\b.exe" -> "C:\").
std::string windowsParentDir(std::string_view path);

// Whether the folder dialog's trimmed output names a chosen folder: one line holding a
// rooted Windows path. Empty output is a cancel; other text is the error stream's.
bool isChosenFolder(std::string_view output);

// "--uninstall --install-dir "<folder>"" (the uninstall link's arguments).
std::string uninstallArguments(std::string_view installDir);
// ""<exe>" --uninstall --install-dir "<folder>"" and the same with " --quiet".
std::string uninstallCommandLine(std::string_view launcherExe, std::string_view installDir);
std::string quietUninstallCommandLine(std::string_view launcherExe, std::string_view installDir);

// The one command that makes the shortcuts; empty when both flags are off.
std::string shortcutScript(std::string_view installDir, std::string_view launcherExe, bool desktop, bool startMenu);
// Shows the folder dialog and writes the chosen folder, and nothing else, to its output.
std::string folderDialogScript(std::string_view initialFolder);
// Removes the desktop link and the whole menu folder; errors inside are silenced.
std::string removeShortcutsScript();

}  // namespace dv::wininstall
