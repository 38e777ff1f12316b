/*
 * Starts launcher apps on a temporary folder and checks what they read from launcher.json, what
 * they write back and which state they begin in. A typical test places its files first and then
 * calls newLauncherApp, because settings, key and installed state are settled while the app is
 * built. Through access the tests see the values in memory and compare them with the saved file.
 * The two differ in places: the server address stays out of the file, and the token is plain in
 * memory but protected on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/app.h"
#include "platform/secret.h"
#include "support/app_access.h"
#include "support/progress_state_print.h"
#include "support/test_support.h"
#include "wininstall/wininstall.h"

namespace dv::launcher {
namespace {

using updater::ProgressState;

// Puts the data, executable and working folders below one temporary directory. Apps made in the
// same test share these files, so a second newLauncherApp acts as a restart.
struct SettingsFixture : ::testing::Test {
  testing::TempDir temp;
  // builtinKey is left unset, which lets KeyChoice reach the key files on disk.
  LauncherEnvironment environment() {
    LauncherEnvironment env;
    env.dataDir = temp.file("data");
    env.builtinServer = "https://update.example";
    env.executableDir = temp.file("exe");
    env.workingDir = temp.file("work");
    return env;
  }
  // Must stay in step with env.dataDir above, since the path is put together separately.
  std::string settingsPath() { return temp.file("data/launcher.json"); }
  Json savedSettings() { return Json::parse(testing::readFile(settingsPath())); }
};

TEST_F(SettingsFixture, FirstStartWritesTheDefaults) {
  auto app = newLauncherApp("", false, environment());
  Json saved = savedSettings();
  std::vector<std::string> keys;
  for (const auto& [key, value] : saved.items()) keys.push_back(key);
  // The comparison is exact and ordered, so a new saved setting or a moved key must show up here.
  // No authToken is listed because nobody is signed in yet.
  EXPECT_EQ(keys, (std::vector<std::string>{"channel", "installDir", "speedLimitKBps", "desktopShortcut",
                                            "startShortcut", "autoCheck", "autoUpdateGame"}));
  EXPECT_EQ(saved["channel"], "release");
  EXPECT_EQ(saved["installDir"], wininstall::DefaultInstallDir());
#ifndef _WIN32  // Windows keeps no such modes: the profile folder's access list guards the file
  // Mode 0600, as the file can hold the sign-in token.
  EXPECT_EQ(std::filesystem::status(settingsPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  EXPECT_EQ(access(app).settings.ServerURL, "https://update.example");
  EXPECT_EQ(access(app).progress.State, ProgressState::NotInstalled);
  EXPECT_EQ(access(app).progress.Phase, "Игра не установлена");
}

TEST_F(SettingsFixture, FileIsReadLenientlyAndNormalised) {
  // Covers several rules at once: keys match without regard to case, unknown keys are dropped on
  // the next save, an empty installDir falls back to the default, and a server address in the file
  // does not replace the built-in one.
  testing::writeFile(settingsPath(), R"({"CHANNEL":"beta","ServerURL":"https://evil.example","installDir":"",
    "SpeedLimitKBps":-5,"autoCheck":false,"unknown":1})");
  auto app = newLauncherApp("", false, environment());
  EXPECT_EQ(access(app).settings.Channel, "beta");
  EXPECT_EQ(access(app).settings.ServerURL, "https://update.example");
  EXPECT_EQ(access(app).settings.InstallDir, wininstall::DefaultInstallDir());
  // The negative limit is kept and saved as it was, while the engine gets 0 and not -5 * 1024.
  EXPECT_EQ(access(app).settings.SpeedLimitKBps, -5);
  EXPECT_EQ(app->engine->SpeedLimitBps.load(), 0);
  EXPECT_FALSE(access(app).settings.AutoCheck);
  Json saved = savedSettings();
  EXPECT_EQ(saved["speedLimitKBps"], -5);
  EXPECT_FALSE(saved.contains("ServerURL"));
  EXPECT_FALSE(saved.contains("unknown"));
  EXPECT_EQ(saved["installDir"], wininstall::DefaultInstallDir());
}

TEST_F(SettingsFixture, SpeedLimitRule) {
  testing::writeFile(settingsPath(), R"({"speedLimitKBps":1})");
  // The setting counts kilobytes and the engine bytes: 1 * 1024 = 1024.
  EXPECT_EQ(newLauncherApp("", false, environment())->engine->SpeedLimitBps.load(), 1024);
}

TEST_F(SettingsFixture, InvalidJsonIsReplacedByTheSettingsInUse) {
  testing::writeFile(settingsPath(), "{not json");
  // With nothing usable in the file, the folder passed here joins the defaults, and that mix
  // overwrites the broken text.
  auto app = newLauncherApp("/games/dv", true, environment());
  EXPECT_TRUE(access(app).uninstallMode);
  EXPECT_EQ(savedSettings()["installDir"], "/games/dv");
  EXPECT_EQ(savedSettings()["channel"], "release");
}

TEST_F(SettingsFixture, PlainTokenFromAnOlderFileIsStoredProtected) {
  testing::writeFile(settingsPath(),
                     R"({"authToken":"plain-secret","authUser":{"username":"ivan","role":"tester","badge":""}})");
  auto app = newLauncherApp("", false, environment());
  EXPECT_EQ(access(app).settings.AuthToken, "plain-secret");
  std::string text = testing::readFile(settingsPath());
  // Searching the raw text finds the token under whatever key it might have been written, not just
  // authToken.
  EXPECT_EQ(text.find("plain-secret"), std::string::npos);
  Json saved = Json::parse(text);
  EXPECT_EQ(*platform::unprotectSecret(temp.file("data"), saved["authToken"].get<std::string>()), "plain-secret");
  EXPECT_EQ(saved["authUser"], Json::parse(R"({"username":"ivan","role":"tester","badge":""})"));
  // The next start reads the protected form back.
  EXPECT_EQ(access(newLauncherApp("", false, environment())).settings.AuthToken, "plain-secret");
}

TEST_F(SettingsFixture, KeyChoice) {
  // A key file beside the executable wins over one in the working folder, and a built-in key wins
  // over both. Blanks and the line end around the key are trimmed.
  testing::writeFile(temp.file("exe/.dvkeys/ed25519.pub"), "  exe-key\n");
  testing::writeFile(temp.file("work/.dvkeys/ed25519.pub"), "work-key");
  EXPECT_EQ(newLauncherApp("", false, environment())->engine->PublicKeyB64, "exe-key");
  auto env = environment();
  env.builtinKey = "built-in";
  EXPECT_EQ(newLauncherApp("", false, env)->engine->PublicKeyB64, "built-in");
  std::filesystem::remove(temp.file("exe/.dvkeys/ed25519.pub"));
  EXPECT_EQ(newLauncherApp("", false, environment())->engine->PublicKeyB64, "work-key");
}

TEST_F(SettingsFixture, InstalledStateDecidesReadyOrNotInstalled) {
  std::string game = temp.file("game");
  // The raw string keeps both backslashes, so JSON decodes the value to bin\run.exe. The file made
  // below is bin/run.exe, so the backslash has to count as a separator on POSIX as well.
  testing::writeFile(game + "/.dv_installed.json", R"({"version":"1.0.0","launchExe":"bin\\run.exe"})");
  // The record alone is not enough: the executable it names has to exist.
  EXPECT_EQ(access(newLauncherApp(game, false, environment())).progress.State, ProgressState::NotInstalled);
  testing::writeFile(game + "/bin/run.exe", "x");
  auto app = newLauncherApp(game, false, environment());
  EXPECT_EQ(access(app).progress.State, ProgressState::Ready);
  EXPECT_EQ(access(app).progress.Phase, "Установлена версия 1.0.0");
  EXPECT_EQ(access(app).progress.Percent, 100);
  EXPECT_EQ(access(app).progress.InstalledVer, "1.0.0");
}

#ifndef _WIN32  // the key file is the POSIX token protection; Windows uses the system's data protection
// A key file that cannot be used must not cost the user their settings: a new key takes its
// place and the token is protected with it, never written in the clear.
TEST_F(SettingsFixture, UnusableKeyFileIsReplacedAndTheSettingsAreStillSaved) {
  const std::string keyFile = temp.file("data/secret.key");
  // Lengths 0, 5 and 100 stand for an empty, a short and an overlong key; a usable one has 32
  // bytes, as the last check shows.
  for (const std::string& broken : {std::string(), std::string("short"), std::string(100, 'k')}) {
    SCOPED_TRACE(broken.size());
    auto app = newLauncherApp("", false, environment());
    access(app).settings.AuthToken = "session-token";
    // Saves once with a usable key, so the broken file then meets an app that has already
    // protected a token.
    app->saveSettingsLocked();
    testing::writeFile(keyFile, broken);
    // The limit differs in each round (7, 12, 107), which proves that the second save reached the
    // file and no earlier content is being read.
    access(app).settings.SpeedLimitKBps = static_cast<int64_t>(broken.size()) + 7;
    app->saveSettingsLocked();
    Json saved = savedSettings();
    EXPECT_EQ(saved["speedLimitKBps"], static_cast<int64_t>(broken.size()) + 7);
    ASSERT_TRUE(saved.contains("authToken"));
    EXPECT_NE(saved["authToken"], "session-token");
    EXPECT_EQ(*platform::unprotectSecret(temp.file("data"), saved["authToken"].get<std::string>()), "session-token");
    EXPECT_EQ(std::filesystem::file_size(keyFile), 32u);
  }
}
#endif

// The installed check and the game start use the same confined join: an executable outside
// the install folder does not count, even when it exists.
TEST_F(SettingsFixture, AnExecutableOutsideTheInstallFolderIsNotAnInstall) {
  std::string game = temp.file("game");
  testing::writeFile(temp.file("outside.exe"), "x");
  testing::writeFile(game + "/bin/run.exe", "x");
  // launchExe is pasted into JSON text, so its backslashes stay doubled here. The last case enters
  // bin and climbs two levels, which ends beside the game folder, where outside.exe really is.
  struct Case {
    std::string launchExe;
    ProgressState state;
  } cases[] = {
      {R"(bin\\run.exe)", ProgressState::Ready},
      {R"(..\\outside.exe)", ProgressState::NotInstalled},
      {"../outside.exe", ProgressState::NotInstalled},
      {R"(bin\\..\\..\\outside.exe)", ProgressState::NotInstalled},
  };
  for (const auto& c : cases) {
    testing::writeFile(game + "/.dv_installed.json", R"({"version":"1.0.0","launchExe":")" + c.launchExe + "\"}");
    EXPECT_EQ(access(newLauncherApp(game, false, environment())).progress.State, c.state) << c.launchExe;
  }
}

TEST(DataDir, FollowsLocalAppDataThenHome) {
#ifdef _WIN32
  testing::setEnv("LOCALAPPDATA", "C:\\lad");
  EXPECT_EQ(launcherDataDir(), "C:\\lad\\Drevanta\\DVRoduVudivi");
  testing::setEnv("LOCALAPPDATA", "");
  EXPECT_EQ(launcherDataDir(), std::string(std::getenv("USERPROFILE")) + "\\.dvroduvudivi");
#else
  // LOCALAPPDATA is honoured here too, not only on Windows.
  testing::setEnv("LOCALAPPDATA", "/tmp/lad");
  EXPECT_EQ(launcherDataDir(), "/tmp/lad/Drevanta/DVRoduVudivi");
  // An empty value counts as not set, so the folder moves to the home directory under a single
  // dotted name.
  testing::setEnv("LOCALAPPDATA", "");
  EXPECT_EQ(launcherDataDir(), std::string(std::getenv("HOME")) + "/.dvroduvudivi");
#endif
  // The environment belongs to the whole process, so the value would otherwise reach later tests.
  testing::unsetEnv("LOCALAPPDATA");
}

}  // namespace
}  // namespace dv::launcher
