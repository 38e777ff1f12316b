/*
 * Compares the scripts, command lines and messages of the Windows installer with their full
 * expected text; no PowerShell, dialog or uninstall is started. The functions build on each
 * other's rules: the quoting pinned in the first test shows up again in the shortcut and folder
 * dialog scripts, and the uninstall arguments are embedded in a Start menu shortcut. A change to
 * one rule can therefore fail several tests. The last test covers the way back, judging what the
 * dialog script printed.
 */
#include <gtest/gtest.h>

#include "wininstall/windows_texts.h"

namespace dv::wininstall {
namespace {

// PowerShell also takes the curly quotes U+2018 to U+201B as single quotes, so each of them is
// doubled as itself, not turned into a plain one. Two plain quotes become six: four from the
// doubling and two around the text.
TEST(WindowsTexts, QuotePSDoublesEverySingleQuote) {
  struct Case {
    std::string value, expected;
  } cases[] = {
      {"", "''"},
      {R"(C:\Games\DV Varer)", R"('C:\Games\DV Varer')"},
      {"D:\\Jim's Games", "'D:\\Jim''s Games'"},
      {"a\u2018b\u2019c\u201Ad\u201Be", "'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be'"},
      {"''", "''''''"},
      {"$env:TEMP `n \"x\" \u201Cy\u201D", "'$env:TEMP `n \"x\" \u201Cy\u201D'"},  // nothing else is special
      {"Папка", "'Папка'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quotePS(c.value), c.expected) << c.value;
}

// The parent of a file in a root keeps its backslash, because "C:" alone would mean the current
// folder of that drive. A server with its share counts as such a root. Forward slashes turn into
// backslashes and repeated ones become one, and a bare file name gives the current folder.
TEST(WindowsTexts, WindowsParentDir) {
  struct Case {
    std::string path, expected;
  } cases[] = {
      {R"(C:\Games\DV Rodu\dvlauncher.exe)", R"(C:\Games\DV Rodu)"},
      {R"(C:\dvlauncher.exe)", R"(C:\)"},
      {R"(C:/a//b/x.exe)", R"(C:\a\b)"},
      {R"(\\server\share\x.exe)", R"(\\server\share\)"},
      {"x.exe", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsParentDir(c.path), c.expected) << c.path;
}

// These lines are split by the Windows argument rules, not by PowerShell, so an apostrophe stays
// single and double quotes do the grouping. In "D:\\" the two backslashes before the quote are
// read as one, and the quote still closes the argument.
TEST(WindowsTexts, UninstallCommandLines) {
  struct Case {
    std::string exe, folder, plain;
  } cases[] = {
      {R"(C:\Users\Jim\AppData\Local\DV\dvlauncher.exe)", R"(D:\Games\DV Varer)",
       R"("C:\Users\Jim\AppData\Local\DV\dvlauncher.exe" --uninstall --install-dir "D:\Games\DV Varer")"},
      {R"(C:\Jim's\dvlauncher.exe)", R"(D:\Jim's Games)",
       R"("C:\Jim's\dvlauncher.exe" --uninstall --install-dir "D:\Jim's Games")"},
      // A volume root: the backslash must not escape the closing quote.
      {R"(C:\dv\dvlauncher.exe)", R"(D:\)", R"("C:\dv\dvlauncher.exe" --uninstall --install-dir "D:\\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uninstallCommandLine(c.exe, c.folder), c.plain);
    EXPECT_EQ(quietUninstallCommandLine(c.exe, c.folder), c.plain + " --quiet");
  }
  // The arguments alone, without the program: a shortcut keeps its target and its arguments in
  // separate fields.
  EXPECT_EQ(uninstallArguments(R"(D:\Games\DV Varer)"), R"(--uninstall --install-dir "D:\Games\DV Varer")");
}

// Expected script for one shortcut. `place` is a PowerShell expression and goes in as it is; the
// other parameters must already be quoted PowerShell strings. The text uses `$ws`, so the line
// that creates it has to come first.
std::string linkLines(const std::string& place, const std::string& exe, const std::string& folder,
                      const std::string& arguments, const std::string& description) {
  // The icon index belongs inside the quotes: the closing quote of `exe` is cut off and ",0'"
  // added, so 'C:\a.exe' becomes 'C:\a.exe,0'.
  return "$p = " + place +
         "; $d = Split-Path -Parent $p; if (-not (Test-Path $d)) { New-Item -ItemType Directory -Force -Path $d | "
         "Out-Null }; $s = $ws.CreateShortcut($p); $s.TargetPath = " +
         exe + "; $s.Arguments = " + arguments + "; $s.WorkingDirectory = " + folder +
         "; $s.IconLocation = " + exe.substr(0, exe.size() - 1) + ",0'; $s.Description = " + description +
         "; $s.Save()";
}

TEST(WindowsTexts, ShortcutScriptForEachFlagCombination) {
  // Both paths contain an apostrophe, so a place that forgets to quote shows up. The shortcuts
  // work in the folder of the program; the install folder appears just in the uninstall arguments.
  const std::string exe = R"(C:\Jim's Apps\dvlauncher.exe)";
  const std::string dir = R"(D:\Jim's Games\DV Varer)";
  const std::string qExe = R"('C:\Jim''s Apps\dvlauncher.exe')";
  const std::string qFolder = R"('C:\Jim''s Apps')";
  const std::string desktop = linkLines("Join-Path ([Environment]::GetFolderPath('Desktop')) 'DV Varer.lnk'", qExe,
                                        qFolder, "''", "'DV Varer — Drevanta Games'");
  const std::string menuGame =
      linkLines(R"(Join-Path ([Environment]::GetFolderPath('Programs')) 'DV Varer\DV Varer.lnk')", qExe, qFolder, "''",
                "'DV Varer — Drevanta Games'");
  // Two layers of quoting: the folder first gets double quotes as a command line argument, then
  // the whole text becomes a PowerShell string, which doubles the apostrophe in "Jim's".
  const std::string menuUninstall =
      linkLines(R"(Join-Path ([Environment]::GetFolderPath('Programs')) 'DV Varer\Удалить DV Varer.lnk')", qExe,
                qFolder, R"('--uninstall --install-dir "D:\Jim''s Games\DV Varer"')", "'Удалить DV Varer'");
  // The shell object is created once, however many shortcuts follow, and not at all when neither
  // flag is set.
  const std::string head = "$ws = New-Object -ComObject WScript.Shell; ";
  struct Case {
    bool desktop, startMenu;
    std::string expected;
  } cases[] = {
      {false, false, ""},
      {true, false, head + desktop},
      {false, true, head + menuGame + "; " + menuUninstall},
      {true, true, head + desktop + "; " + menuGame + "; " + menuUninstall},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shortcutScript(dir, exe, c.desktop, c.startMenu), c.expected) << c.desktop << c.startMenu;
}

// A reason the player cannot act on is given in the system's words; a long list names five.
TEST(WindowsTexts, KeptFilesReport) {
  using platform::Refusal;
  const std::string advice = ". Закройте игру и программы, которые могут использовать эти файлы, и повторите удаление.";
  // The second row has seven files: five are listed in the given order and 7 - 5 = 2 are counted
  // at the end, whatever their reasons.
  struct Case {
    std::vector<KeptFile> kept;
    std::string listed;
  } cases[] = {
      {{{"cache", Refusal::Other, "Directory not empty"}}, "cache (Directory not empty)"},
      {{{"a.pak", Refusal::InUse, ""},
        {"b.pak", Refusal::Denied, ""},
        {"c", Refusal::InUse, ""},
        {"d", Refusal::InUse, ""},
        {"e", Refusal::InUse, ""},
        {"f", Refusal::InUse, ""},
        {"g", Refusal::Denied, ""}},
       "a.pak (файл открыт другой программой), b.pak (нет доступа), c (файл открыт другой программой), d (файл "
       "открыт другой программой), e (файл открыт другой программой) и ещё 2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keptFilesReport(c.kept), "DV Varer удалена не полностью. Остались: " + c.listed + advice);
}

TEST(WindowsTexts, FolderDialogScript) {
  // The output encoding is set before anything is printed, so that a folder with Cyrillic letters
  // comes through as UTF-8.
  const std::string start =
      "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; Add-Type -AssemblyName System.Windows.Forms; "
      "$f = New-Object System.Windows.Forms.FolderBrowserDialog; "
      "$f.Description = 'Выберите папку для установки DV Varer'; $f.ShowNewFolderButton = $true; ";
  // The topmost form is the dialog's owner and keeps it in front of other windows. The path is
  // written just for OK, without a line end, so a cancelled dialog prints nothing.
  const std::string end =
      "$o = New-Object System.Windows.Forms.Form; $o.TopMost = $true; "
      "if ($f.ShowDialog($o) -eq [System.Windows.Forms.DialogResult]::OK) { [Console]::Out.Write($f.SelectedPath) }; "
      "$o.Dispose()";
  // The start folder is quoted in both places, and -LiteralPath keeps brackets in a name from
  // being read as wildcards.
  EXPECT_EQ(folderDialogScript(R"(D:\Jim's)"),
            start + R"(if (Test-Path -LiteralPath 'D:\Jim''s') { $f.SelectedPath = 'D:\Jim''s' }; )" + end);
  EXPECT_EQ(folderDialogScript(""), start + end);  // no test of an empty path
}

// Only a full path counts as a choice, from a drive root or a share. Anything else, an error text
// included, must not become an install folder.
TEST(WindowsTexts, FolderDialogOutputNamesAChosenFolder) {
  struct Case {
    std::string output;
    bool chosen;
  } cases[] = {
      {R"(D:\Games)", true},
      {R"(C:\)", true},
      {R"(\\server\share)", true},
      {R"(\\server\share\Игры)", true},
      {"", false},    // cancelled
      {"C:", false},  // relative to the drive's current folder
      {"Games", false},
      {"Exception calling \"ShowDialog\"\r\nAt line:1", false},
      {"C:\\Games\r\nAdd-Type : error", false},  // the error stream mixed in
  };
  for (const auto& c : cases) EXPECT_EQ(isChosenFolder(c.output), c.chosen) << c.output;
}

}  // namespace
}  // namespace dv::wininstall
