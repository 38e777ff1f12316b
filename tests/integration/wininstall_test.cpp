/*
 * Integration tests that run the installer code for real: it writes shortcuts, an uninstall entry
 * and game files under a temporary home, and the tests then inspect the disk, launched programs
 * and running processes. DesktopFixture points the environment at that home before a test and
 * restores it afterwards, so every path the code derives from it lands in a throwaway folder.
 * UninstallFixture builds on it by laying out an install with shortcuts and an entry already in
 * place. Work that happens in another process is observed by polling for a file or a /proc link,
 * with a bounded wait.
 */
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "support/process.h"
#include "support/test_support.h"
#include "updater/owned_files.h"
#include "wininstall/wininstall.h"

namespace dv::wininstall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder name with every character that the desktop-entry and shell quoting must survive.
const std::string kAwkwardName = "Jim's \"odd\" $HOME `id` 100% \\ games";

// A private HOME, data and config folders and LOCALAPPDATA for each test.
struct DesktopFixture : ::testing::Test {
  testing::TempDir home;
  // Values from before the test, by variable name; nullopt marks one that was not set at all,
  // which differs from one set to an empty string.
  std::map<std::string, std::optional<std::string>> saved;

  // Only the first change to a name is recorded. A test may set the same variable again, or run
  // SetUp several times, and a later save would store the test's own value as the one to restore.
  void setVariable(const std::string& name, const std::string& value) {
    if (!saved.contains(name)) {
      // The text is copied into the map before setenv runs, because setenv may invalidate the
      // pointer that getenv returned.
      const char* old = std::getenv(name.c_str());
      saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void SetUp() override {
    setVariable("HOME", home.path());
    setVariable("XDG_DATA_HOME", home.file(".local/share"));
    setVariable("XDG_CONFIG_HOME", home.file(".config"));
    setVariable("LOCALAPPDATA", home.file("AppData/Local"));
  }
  // GoogleTest calls this after a failed ASSERT in the test body too, so a failing test does not
  // leave its environment to the next one.
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  std::string desktopFile() { return home.file("Desktop/DV Varer.desktop"); }
  std::string menuFolder() { return home.file(".local/share/applications/DV Varer"); }
  std::string menuGameFile() { return menuFolder() + "/DV Varer.desktop"; }
  std::string menuUninstallFile() { return menuFolder() + "/Удалить DV Varer.desktop"; }
  std::string entryFile() { return home.file(".local/share/Drevanta/uninstall/DVVarer.json"); }

  // An executable that records its working folder and arguments in `record`, one per line.
  std::string makeRecorder(const std::string& folder, const std::string& record) {
    // The script writes to a .tmp name and renames it, so awaitRecord can't see half a record. The
    // record path is pasted between single quotes in the script and so must not contain one; that
    // is why callers keep the record directly in home and not in the awkwardly named folder.
    std::string path = folder + "/dvlauncher";
    testing::writeFile(path, "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" + record +
                                 ".tmp' && mv '" + record + ".tmp' '" + record + "'\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // Waits up to 10 seconds (500 × 20 ms), then returns the working folder as the first line and
  // the arguments after it. The record is deleted after reading, so the next launch is waited for
  // afresh and not satisfied by the previous one's file.
  static std::vector<std::string> awaitRecord(const std::string& record) {
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(20ms);
    std::vector<std::string> lines;
    std::istringstream in(testing::readFile(record));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(record);
    return lines;
  }
};

TEST_F(DesktopFixture, ShortcutsForEachFlagCombination) {
  std::string exe = home.file("bin/dvlauncher");
  // The case with both flags set must stay last: the checks after the loop read the desktop and
  // menu files it leaves behind.
  struct Case {
    bool desktop, startMenu;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "desktop " << c.desktop << " menu " << c.startMenu);
    // Clearing both places first means a file found afterwards was written by this call, not by an
    // earlier case.
    fs::remove_all(home.file("Desktop"));
    fs::remove_all(menuFolder());
    ASSERT_TRUE(CreateShortcuts(home.file("Games/DV Varer"), exe, c.desktop, c.startMenu));
    EXPECT_EQ(fs::exists(desktopFile()), c.desktop);
    EXPECT_EQ(fs::exists(menuGameFile()), c.startMenu);
    EXPECT_EQ(fs::exists(menuUninstallFile()), c.startMenu);
    if (c.startMenu) {
      // Counting the folder's entries catches any extra file beside the two that were checked by
      // name.
      EXPECT_EQ(std::distance(fs::directory_iterator(menuFolder()), {}), 2);
    }
  }
  std::string game = testing::readFile(desktopFile());
  std::string icon = LauncherDataDir() + "/dv-varer.svg";
  EXPECT_EQ(game, "[Desktop Entry]\nType=Application\nName=DV Varer\nComment=DV Varer — Drevanta Games\nExec=\"" + exe +
                      "\"\nPath=" + home.file("bin") + "\nIcon=" + icon + "\nTerminal=false\nCategories=Game;\n");
  EXPECT_NE(testing::readFile(icon).find("<svg"), std::string::npos);
  EXPECT_NE(testing::readFile(menuUninstallFile()).find("\nName=Удалить DV Varer\nComment=Удалить DV Varer\n"),
            std::string::npos);
  EXPECT_TRUE((fs::status(desktopFile()).permissions() & fs::perms::owner_exec) != fs::perms::none);
}

TEST_F(DesktopFixture, DesktopFolderComesFromTheUserDirs) {
  // The value holds a literal $HOME and a non-ASCII name with a space, so the reader has to expand
  // the variable and keep the rest intact.
  testing::writeFile(home.file(".config/user-dirs.dirs"), "XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n");
  ASSERT_TRUE(CreateShortcuts(home.file("Games/DV Varer"), home.file("bin/dvlauncher"), true, false));
  EXPECT_TRUE(fs::exists(home.file("Рабочий стол/DV Varer.desktop")));
  EXPECT_FALSE(fs::exists(desktopFile()));
  // An empty install folder still removes the shortcuts, and the removal has to look up the same
  // redirected desktop folder as the creation did.
  ASSERT_TRUE(UninstallGame("", false));
  EXPECT_FALSE(fs::exists(home.file("Рабочий стол/DV Varer.desktop")));
}

// Each entry is launched the way a desktop launches it, so the quoting of an awkward path is
// checked by an independent reader rather than by our own.
TEST_F(DesktopFixture, EntriesLaunchTheLauncherWithAwkwardPaths) {
  // GLib looks for the program before it expands "%%", so the '%' goes in the argument only.
  std::string exeFolder = home.file("Jim's \"odd\" $HOME `id` \\ apps");
  std::string installDir = home.file(kAwkwardName + "/DV Varer");
  std::string record = home.file("record.txt");
  std::string exe = makeRecorder(exeFolder, record);
  ASSERT_TRUE(CreateShortcuts(installDir, exe, true, true));
  struct Case {
    std::string file;
    std::vector<std::string> arguments;
  } cases[] = {
      {desktopFile(), {}},
      {menuGameFile(), {}},
      {menuUninstallFile(), {"--uninstall", "--install-dir", installDir}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // GLib parses the file as a desktop environment would; null means it rejected the entry or
    // couldn't find its program.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(c.file.c_str());
    ASSERT_NE(info, nullptr);
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
    g_object_unref(info);
    // The recorder prints its working folder first, so this also checks that the entry's Path key
    // survived the quoting and was applied.
    std::vector<std::string> expected{exeFolder};
    expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(awaitRecord(record), expected);
  }
}

TEST_F(DesktopFixture, UninstallEntryValuesAndTheirLifetime) {
  std::string installDir = home.file(kAwkwardName + "/DV Varer");
  std::string record = home.file("record.txt");
  // Here the launcher's own folder can carry the full awkward name, including the percent sign,
  // because these commands are run by a shell, which gives that character no special meaning.
  std::string exe = makeRecorder(home.file(kAwkwardName), record);
  ASSERT_TRUE(RegisterUninstaller(installDir, exe, "1.4.0", 2048));
  Json entry = Json::parse(testing::readFile(entryFile()));
  std::vector<std::string> names;
  for (const auto& [name, value] : entry.items()) names.push_back(name);
  // The vectors are compared in order, so this checks the sequence in which the values are written
  // as well as the set of names.
  EXPECT_EQ(names, (std::vector<std::string>{"DisplayName", "DisplayVersion", "Publisher", "DisplayIcon",
                                             "InstallLocation", "UninstallString", "QuietUninstallString", "NoModify",
                                             "NoRepair", "EstimatedSize"}));
  EXPECT_EQ(entry["DisplayName"], "DV Varer");
  EXPECT_EQ(entry["DisplayVersion"], "1.4.0");
  EXPECT_EQ(entry["Publisher"], "Drevanta Games");
  EXPECT_EQ(entry["DisplayIcon"], LauncherDataDir() + "/dv-varer.svg");
  EXPECT_EQ(entry["InstallLocation"], installDir);
  EXPECT_EQ(entry["NoModify"], 1);
  EXPECT_EQ(entry["NoRepair"], 1);
  EXPECT_EQ(entry["EstimatedSize"], 2048);

  // The command lines run the launcher with the folder intact.
  for (auto [name, quiet] : {std::pair{"UninstallString", false}, {"QuietUninstallString", true}}) {
    std::string command = entry[name];
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // The command sets no folder of its own, so the launcher inherits this process's working
    // folder; a desktop shortcut, by contrast, starts in the launcher's folder.
    std::vector<std::string> expected{fs::current_path().string(), "--uninstall", "--install-dir", installDir};
    if (quiet) expected.push_back("--quiet");
    EXPECT_EQ(awaitRecord(record), expected) << name;
  }

  // A second write with size 0 keeps the old size, and a value it does not name stays.
  entry["Comments"] = "written by someone else";
  // The file is rewritten with a foreign value while it still holds size 2048, so the next
  // registration has to merge into what is there instead of starting a new entry.
  testing::writeFile(entryFile(), entry.dump());
  ASSERT_TRUE(RegisterUninstaller(installDir, exe, "1.5.0", 0));
  entry = Json::parse(testing::readFile(entryFile()));
  EXPECT_EQ(entry["DisplayVersion"], "1.5.0");
  EXPECT_EQ(entry["EstimatedSize"], 2048);
  EXPECT_EQ(entry["Comments"], "written by someone else");

  ASSERT_TRUE(UnregisterUninstaller());
  EXPECT_FALSE(fs::exists(entryFile()));
  EXPECT_TRUE(UnregisterUninstaller());  // already gone
}

// With no earlier entry to take a size from, size 0 leaves EstimatedSize out altogether instead of
// writing a zero.
TEST_F(DesktopFixture, RegisterWithoutSizeWritesNineValues) {
  ASSERT_TRUE(RegisterUninstaller(home.file("g"), home.file("dvlauncher"), "1.0", 0));
  Json entry = Json::parse(testing::readFile(entryFile()));
  EXPECT_EQ(entry.size(), 9u);
  EXPECT_FALSE(entry.contains("EstimatedSize"));
}

struct UninstallFixture : DesktopFixture {
  std::string installDir;
  void SetUp() override {
    // The environment must be redirected before CreateShortcuts and RegisterUninstaller run below,
    // or they would write into the real user's folders.
    DesktopFixture::SetUp();
    installDir = home.file("Games/DV Varer");
    for (const char* file :
         {"DV Varer.exe", "assets.pak", ".dv_installed.json", ".dv_installed.json.applying", ".dv_verified.json",
          ".dv_staging/a.bin.dvpart", "cache/shaders/x.bin", "launcher.log", "config.json", "profile.json"})
      testing::writeFile(installDir + "/" + file, "x");
    ASSERT_TRUE(CreateShortcuts(installDir, home.file("bin/dvlauncher"), true, true));
    ASSERT_TRUE(RegisterUninstaller(installDir, home.file("bin/dvlauncher"), "1.0", 10));
  }
  void expectIntegrationGone() {
    EXPECT_FALSE(fs::exists(desktopFile()));
    EXPECT_FALSE(fs::exists(menuFolder()));
    EXPECT_FALSE(fs::exists(entryFile()));
  }
  // Lists files and folders relative to installDir in byte order, so a leading dot sorts before
  // capitals and capitals before small letters. A missing folder and an empty one both give an
  // empty list; tests that care about the difference check fs::exists as well.
  std::vector<std::string> remaining() {
    std::vector<std::string> names;
    if (!fs::exists(installDir)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(installDir))
      names.push_back(fs::relative(entry.path(), installDir).string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(UninstallFixture, RemovesTheKnownNamesKeepingWhatItShould) {
  struct Case {
    bool keepProfile;
    // Files added on top of the fixture's set, standing for something the player put in the
    // folder.
    std::vector<std::string> extra;
    std::vector<std::string> remaining;
  } cases[] = {
      {false, {}, {}},
      {true, {}, {"config.json", "profile.json"}},
      {false, {"screenshots/shot1.png"}, {"screenshots", "screenshots/shot1.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "keepProfile " << c.keepProfile);
    fs::remove_all(installDir);
    // Each case consumes the install, so it is laid out again, shortcuts and entry included. The
    // saved environment is unaffected, since setVariable keeps the first recorded values.
    SetUp();
    for (const auto& file : c.extra) testing::writeFile(installDir + "/" + file, "picture");
    ASSERT_TRUE(UninstallGame(installDir, c.keepProfile));
    EXPECT_EQ(remaining(), c.remaining);
    // The install folder itself must go exactly when nothing is left in it.
    EXPECT_EQ(fs::exists(installDir), !c.remaining.empty());
    expectIntegrationGone();
  }
}

TEST_F(UninstallFixture, TwiceInARowSucceedsBothTimes) {
  ASSERT_TRUE(UninstallGame(installDir, false));
  // This call finds no folder, shortcuts or entry, and absence has to count as success.
  ASSERT_TRUE(UninstallGame(installDir, false));
  EXPECT_FALSE(fs::exists(installDir));
  expectIntegrationGone();
}

TEST_F(UninstallFixture, EmptyFolderRemovesNoFilesButTheShortcutsAndEntry) {
  testing::TempDir working;
  // This name is one the uninstall removes from an install folder, so it would be lost if an empty
  // folder were taken to mean the current one.
  testing::writeFile(working.file("assets.pak"), "not ours");
  auto before = remaining();
  auto previous = fs::current_path();
  fs::current_path(working.path());
  // EXPECT rather than ASSERT, because the test must go on to restore the working folder before
  // the temporary one is destroyed.
  EXPECT_TRUE(UninstallGame("", false));
  fs::current_path(previous);
  EXPECT_TRUE(fs::exists(working.file("assets.pak")));
  EXPECT_EQ(remaining(), before);
  expectIntegrationGone();
}

// The files a release installed: those outside the fixed names go too, with the folders
// they leave empty; the player's files among them, and anything the list cannot reach, stay.
TEST_F(UninstallFixture, RemovesTheFilesTheReleasesNamedAndNothingElse) {
  const std::string outside = home.file("Games/outside.txt");
  testing::writeFile(outside, "not ours");
  updater::ReleaseManifest release;
  // The list mixes ordinary paths with awkward ones: a backslash separator that must match
  // bin/tool.dll, profile names in two spellings, a path climbing out of the install folder, and a
  // name that is a folder on disk.
  for (const char* path : {"DV Varer.exe", "data/maps/a.pak", "data/b.pak", "bin\\tool.dll", "docs/readme.txt",
                           "config.json", "Profile.json", "../outside.txt", "now-a-folder"})
    release.Files.push_back({.Path = path});
  for (const char* file : {"data/maps/a.pak", "data/b.pak", "bin/tool.dll", "docs/readme.txt", "Profile.json",
                           "data/maps/my-map.pak", "now-a-folder/mine.txt"})
    testing::writeFile(installDir + "/" + file, "x");
  ASSERT_TRUE(updater::recordOwnedFiles(installDir, release));
  // An update names another file; the first release's files stay listed.
  updater::ReleaseManifest update;
  // The second record names only data/c.pak. If it replaced the first, data/b.pak and the others
  // would survive the uninstall below.
  update.Files.push_back({.Path = "data/c.pak"});
  testing::writeFile(installDir + "/data/c.pak", "x");
  ASSERT_TRUE(updater::recordOwnedFiles(installDir, update));

  ASSERT_TRUE(UninstallGame(installDir, true));
  // data/maps stays only because my-map.pak was never listed, while bin and docs, left empty, are
  // gone. Profile.json is kept although a release named it, so the profile rule wins over the list
  // and ignores letter case.
  EXPECT_EQ(remaining(),
            (std::vector<std::string>{"Profile.json", "config.json", "data", "data/maps", "data/maps/my-map.pak",
                                      "now-a-folder", "now-a-folder/mine.txt", "profile.json"}));
  EXPECT_TRUE(fs::exists(outside));
  expectIntegrationGone();
}

// Root passes a folder's permissions by CAP_DAC_OVERRIDE. The thread that removes gives it up
// (capabilities are per thread), so a read-only folder refuses it as it refuses a player.
void runWithoutOverridingPermissions(const std::function<void()>& work) {
  std::thread([&] {
    // A pid of 0 addresses the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of this interface spreads 64 capability bits over two 32-bit words, so the kernel
    // fills two elements; a single one would be overrun.
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    // The number divided by 32 picks the word and the remainder picks the bit: CAP_DAC_OVERRIDE is
    // 1, giving word 0 and mask 1u << 1. For an ordinary user these bits are already clear and
    // nothing changes.
    for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      data[capability / 32].effective &= ~(1u << (capability % 32));
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    work();
  }).join();
}

TEST_F(UninstallFixture, WhatCannotBeRemovedIsNamedAndASecondUninstallFinishes) {
  updater::ReleaseManifest release;
  for (const char* path : {"DV Varer.exe", "data/locked/big.pak", "data/free.pak"})
    release.Files.push_back({.Path = path});
  for (const char* file : {"data/locked/big.pak", "data/free.pak"}) testing::writeFile(installDir + "/" + file, "x");
  ASSERT_TRUE(updater::recordOwnedFiles(installDir, release));
  const fs::path locked = installDir + "/data/locked";
  // Deleting a file needs write permission on its folder, not on the file. Read and execute
  // remain, so big.pak can still be found and listed but not unlinked.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);

  Status first;
  // The helper joins its thread before returning, so the status is complete when it is read here.
  runWithoutOverridingPermissions([&] { first = UninstallGame(installDir, false); });
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            "DV Varer удалена не полностью. Остались: data/locked/big.pak (нет доступа). Закройте игру и программы, "
            "которые могут использовать эти файлы, и повторите удаление.");
  // The record of owned files outlives a partial uninstall. Without it the second run would no
  // longer know that big.pak belongs to the game, as that name is not among the fixed ones.
  EXPECT_EQ(remaining(), (std::vector<std::string>{".dv_files.json", "data", "data/locked", "data/locked/big.pak"}));
  // Shortcuts and the entry go even when some files could not be removed.
  expectIntegrationGone();

  fs::permissions(locked, fs::perms::owner_all);
  Status second;
  // The second run gives up the same capabilities, so its success comes from the restored folder
  // permission and not from root's override.
  runWithoutOverridingPermissions([&] { second = UninstallGame(installDir, false); });
  EXPECT_TRUE(second) << second.error().message();
  EXPECT_FALSE(fs::exists(installDir));
}

// Compares the /proc exe link with the full path. A process that has ended or can't be read gives
// an empty path, hence false, and one that has not yet reached exec still shows the program it was
// forked from, so callers poll.
bool runsFrom(pid_t id, const std::string& executable) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(id) + "/exe", error).string() == executable;
}

TEST_F(UninstallFixture, EndsTheRunningGameFirstAndOnlyIt) {
  std::string game = installDir + "/DV Varer.exe";
  // This path begins with the exact text of installDir, so a prefix comparison without a closing
  // separator would wrongly include it.
  std::string bystander = installDir + " 2/DV Varer.exe";  // same name, a folder beside it
  for (const auto& path : {game, bystander}) {
    fs::create_directories(fs::path(path).parent_path());
    // Overwriting is required for the game path, where the fixture has already put a one-byte
    // file.
    fs::copy_file(DV_TEST_SLEEPER_PATH, path, fs::copy_options::overwrite_existing);
  }
  testing::ChildProcess running(game, {}, {});
  testing::ChildProcess other(bystander, {}, {});
  for (int i = 0; i < 500 && !(runsFrom(running.id(), game) && runsFrom(other.id(), bystander)); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(UninstallGame(installDir, false));
  // A process killed by a signal is reported as 128 plus the signal number, so SIGKILL (9) gives
  // 137.
  EXPECT_EQ(running.wait(5s), 128 + SIGKILL);
  // Here -1 means the wait timed out with the process still alive.
  EXPECT_EQ(other.wait(200ms), -1) << "a game outside the install folder keeps running";
  EXPECT_FALSE(fs::exists(installDir));
}

// Only the game's own executable is ended: the one the installed state names and the default
// name. A broad folder (a home folder, say) may run other programs the user is working in.
TEST_F(UninstallFixture, EndsOnlyTheGamesExecutable) {
  // The raw string leaves both backslashes in the JSON, which decodes them to bin\run; the
  // uninstall has to treat that as bin/run to find the process.
  testing::writeFile(installDir + "/.dv_installed.json", R"({"version":"1.0","launchExe":"bin\\run"})");
  struct Case {
    // The last case shares its file name with bin/run but sits in another folder, so matching by
    // name alone would end it wrongly.
    std::string path;
    bool ended;
  } cases[] = {
      {installDir + "/bin/run", true},
      {installDir + "/DV Varer.exe", true},
      {installDir + "/tools/helper", false},
      {installDir + "/run", false},
  };
  std::vector<std::unique_ptr<testing::ChildProcess>> running;
  for (const auto& c : cases) {
    fs::create_directories(fs::path(c.path).parent_path());
    fs::copy_file(DV_TEST_SLEEPER_PATH, c.path, fs::copy_options::overwrite_existing);
    running.push_back(
        std::make_unique<testing::ChildProcess>(c.path, std::vector<std::string>{}, std::vector<std::string>{}));
  }
  // All four must be running their own files before the uninstall starts; otherwise a bystander's
  // survival would prove nothing.
  for (size_t i = 0; i < std::size(cases); ++i)
    for (int tries = 0; tries < 500 && !runsFrom(running[i]->id(), cases[i].path); ++tries)
      std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(UninstallGame(installDir, false));
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].ended)
      EXPECT_EQ(running[i]->wait(5s), 128 + SIGKILL) << cases[i].path;
    else
      EXPECT_EQ(running[i]->wait(200ms), -1) << cases[i].path << " was ended";
  }
}

// Only an empty folder goes at the end; a file given as the folder is not the install.
TEST_F(UninstallFixture, AnEmptyFileGivenAsTheFolderStays) {
  std::string file = home.file("not-a-folder");
  // The file is empty on purpose: a plain remove call deletes an empty file as readily as an empty
  // folder, so the uninstall has to check the type first.
  testing::writeFile(file, "");
  ASSERT_TRUE(UninstallGame(file, false));
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST_F(DesktopFixture, OpenFolderCreatesItAndDoesNotWait) {
  std::string bin = home.file("fakebin");
  testing::writeFile(bin + "/xdg-open",
                     // Renamed into place: the test waits for the file, which must not be seen half written.
                     "#!/bin/sh\nprintf '%s' \"$1\" > \"$HOME/opening\"\nmv \"$HOME/opening\" \"$HOME/opened\"\n"
                     "sleep 3\ntouch \"$HOME/closed\"\n");
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  // The fake folder comes first so that its xdg-open is the one found, while the system folders
  // stay for the mv, sleep and touch it uses. TearDown puts the old PATH back.
  setVariable("PATH", bin + ":/usr/bin:/bin");
  std::string folder = home.file(kAwkwardName + "/new/DV Varer");
  OpenExplorerFolder(folder);
  EXPECT_TRUE(fs::is_directory(folder));
  for (int i = 0; i < 500 && !fs::exists(home.file("opened")); ++i) std::this_thread::sleep_for(10ms);
  // The whole awkward path must arrive as one unchanged argument.
  EXPECT_EQ(testing::readFile(home.file("opened")), folder);
  EXPECT_FALSE(fs::exists(home.file("closed"))) << "the call waited for the file manager";
}

TEST_F(DesktopFixture, DiskFreeBytesOfMissingAndImpossiblePaths) {
  auto existing = DiskFreeBytes(home.path());
  // None of these folders exist, so the answer has to come from an existing parent.
  auto missing = DiskFreeBytes(home.file("not/yet/created"));
  ASSERT_TRUE(existing && missing);
  // Zero free bytes would otherwise be hard to tell from a failed lookup.
  EXPECT_GT(*missing, 0u);
  // The same volume; other engineers' builds may change it a little in between.
  EXPECT_LT(std::max(*existing, *missing) - std::min(*existing, *missing), 512ull << 20);
  // The explicit length of 8 keeps the embedded NUL: six characters, the NUL and the b. Without it
  // the string would end at /tmp/a, an ordinary path whose lookup could succeed.
  auto impossible = DiskFreeBytes(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(impossible);
  EXPECT_EQ(impossible.value_or(0), 0u);
}

}  // namespace
}  // namespace dv::wininstall
