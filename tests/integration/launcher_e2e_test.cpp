// The built launcher (with its stand-in window) driven through its local API as the page does,
// against a real update server: install, pause and resume, repair, sign-in, a manifest changed
// after signing, and every step of a player's life in the folders players have (Cyrillic user
// names, blanks and apostrophes, paths past 260 characters). Runs on Linux and, under wine, on
// Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/fs_path.h"
#include "support/process.h"
#include "support/release_fixture.h"

#ifdef _WIN32
#include <shellapi.h>
#endif

namespace dv::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::writeFile;

class LauncherEndToEnd : public testing::ReleaseFixture {
 protected:
  std::unique_ptr<testing::ChildProcess> launcher;
  std::unique_ptr<httplib::Client> page;

  void SetUp() override {
    ReleaseFixture::SetUp();
    writeFile(gameSource() + "/DV Varer.exe", "the game");
    // Large enough that a speed limit keeps the download going for a while.
    for (int i = 0; i < 4; ++i)
      writeFile(gameSource() + "/data/" + std::to_string(i) + ".pak", std::string(1 << 20, 'a' + i));
    publish("1.0.0");
    writeFile(temp.file("accounts.json"),
              "{\"users\":[" + server::makeAccountJson("ivan", "secret-pass", "tester", "ЗБТ", 1000) + "]}");
    serveOnBuiltInPort();
  }

  void startLauncher() {
    // The launcher finds the release key in .dvkeys under its working folder.
    const std::string home = temp.file("home");
    fs::create_directories(home + "/.dvkeys");
    fs::copy_file(temp.file("keys/ed25519.pub"), home + "/.dvkeys/ed25519.pub");
    launcher = std::make_unique<testing::ChildProcess>(
        DVLAUNCHER_PATH, std::vector<std::string>{"--port", "0", "--install-dir", installDir()},
        std::vector<std::string>{"HOME=" + home, "USERPROFILE=" + home, "LOCALAPPDATA=" + temp.file("appdata"),
                                 "PATH=/usr/bin:/bin"},
        home);
    std::string address = launcher->readLine(30s);
    ASSERT_TRUE(address.starts_with("http://127.0.0.1:")) << address << launcher->stderrText();
    page = std::make_unique<httplib::Client>(address.substr(7, address.size() - 8));
    page->set_read_timeout(10s);
  }

  void serveOnBuiltInPort() {
    server::ServerOptions options;
    options.accountsFile = temp.file("accounts.json");
    ReleaseFixture::serveOnBuiltInPort(options);
  }

  Json state() {
    auto response = page->Get("/api/state");
    return response && response->status == 200 ? Json::parse(response->body) : Json::object();
  }
  std::string progressState() {
    Json snapshot = state();
    return snapshot.contains("progress") ? snapshot["progress"].value("state", "") : "";
  }
  bool waitFor(const std::string& wanted, std::chrono::seconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (progressState() == wanted) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // A state that a finished check has set: the launcher starts in "not_installed" before its
  // first check holds a manifest, and an install asked for then is rightly refused.
  bool waitForChecked(const std::string& wanted, std::chrono::seconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      Json snapshot = state();
      bool checked = snapshot.contains("manifest") && !snapshot["manifest"].is_null();
      if (checked && snapshot.contains("progress") && snapshot["progress"].value("state", "") == wanted) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  int post(const std::string& path, const std::string& body = "{}") {
    auto response = page->Post(path, body, "application/json");
    return response ? response->status : -1;
  }
  bool installedFilesMatchTheSource() {
    for (const auto& entry : fs::recursive_directory_iterator(gameSource())) {
      if (!entry.is_regular_file()) continue;
      auto relative = fs::relative(entry.path(), gameSource());
      if (readFile((fs::path(installDir()) / relative).string()) != readFile(entry.path().string())) return false;
    }
    return true;
  }
};

TEST_F(LauncherEndToEnd, InstallPauseResumeRepairAndSignIn) {
  ASSERT_NO_FATAL_FAILURE(startLauncher());
  ASSERT_TRUE(waitForChecked("not_installed")) << state().dump();

  // Install under a speed limit, pause while it downloads, resume.
  ASSERT_EQ(post("/api/settings", R"({"speedLimitKBps":512})"), 200);
  ASSERT_EQ(post("/api/install"), 200);
  ASSERT_TRUE(waitFor("downloading", 20s)) << state().dump();
  ASSERT_EQ(post("/api/pause"), 200);
  ASSERT_TRUE(waitFor("paused", 20s)) << state().dump();
  ASSERT_EQ(post("/api/settings", R"({"speedLimitKBps":0})"), 200);
  ASSERT_EQ(post("/api/install"), 200);
  ASSERT_TRUE(waitFor("ready")) << state().dump();
  EXPECT_TRUE(installedFilesMatchTheSource());

  // A damaged file is found and fetched again.
  writeFile(installDir() + "/data/2.pak", "damaged");
  ASSERT_EQ(post("/api/repair"), 200);
  ASSERT_TRUE(waitFor("ready")) << state().dump();
  EXPECT_TRUE(installedFilesMatchTheSource());

  // Sign-in through the launcher: the session is kept, the token never shown.
  EXPECT_EQ(post("/api/auth/login", R"({"username":"ivan","password":"wrong-pass"})"), 401);
  EXPECT_FALSE(state().value("loggedIn", true));
  EXPECT_EQ(post("/api/auth/login", R"({"username":"ivan","password":"secret-pass"})"), 200);
  Json signedIn = state();
  EXPECT_TRUE(signedIn.value("loggedIn", false)) << signedIn.dump();
  EXPECT_EQ(signedIn["settings"].value("authUser", Json::object()).value("username", ""), "ivan");
  EXPECT_EQ(signedIn["settings"].value("authToken", ""), "");
}

TEST_F(LauncherEndToEnd, AManifestChangedAfterSigningIsRefused) {
  const std::string manifestPath = repo() + "/manifests/release.json";
  std::string manifest = readFile(manifestPath);
  auto version = manifest.find("\"1.0.0\"");
  ASSERT_NE(version, std::string::npos);
  manifest.replace(version, 7, "\"1.0.9\"");
  writeFile(manifestPath, manifest);
  ASSERT_NO_FATAL_FAILURE(startLauncher());

  const std::string refusal = "НЕВЕРНАЯ ЦИФРОВАЯ ПОДПИСЬ Ed25519 — обновление отклонено из соображений безопасности";
  ASSERT_TRUE(waitFor("error", 30s)) << state().dump();
  EXPECT_EQ(state()["progress"].value("error", ""), refusal);
  // An install asked for anyway fetches the manifest again and stops at the same refusal.
  post("/api/install");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(waitFor("error", 30s)) << state().dump();
  EXPECT_EQ(state()["progress"].value("error", ""), refusal);
  EXPECT_FALSE(fs::exists(installDir() + "/DV Varer.exe"));
  EXPECT_TRUE(state()["manifest"].is_null());
}

// One player's folders, below the test's temporary folder: the user profile (USERPROFILE and
// HOME), LOCALAPPDATA inside it, and the install folder.
struct PlayerFolders {
  const char* name;
  std::string profile;
  std::string installDir;  // below the profile; empty: the default folder under LOCALAPPDATA
};

class PlayersFolders : public LauncherEndToEnd {
 protected:
  std::string profile, localAppData, installFolder, launcherExe;
  std::string pagePort;  // of the launcher started last

  void SetUp() override {
    LauncherEndToEnd::SetUp();
    // The game is a program that reports its start, so that it can be launched and ended.
    fs::copy_file(DV_TEST_GAME_PATH, utf8Path(gameSource() + "/DV Varer.exe"), fs::copy_options::overwrite_existing);
    publish("1.0.0");
  }

  void placeFolders(const PlayerFolders& folders) {
    profile = local(temp.file(folders.profile));
    localAppData = local(profile + "/AppData/Local");
    installFolder =
        local(folders.installDir.empty() ? localAppData + "/Drevanta/DV Varer" : profile + "/" + folders.installDir);
#ifdef _WIN32
    launcherExe = local(profile + "/Программы/DV Rodu Vudivi/dvlauncher.exe");
#else
    launcherExe = profile + "/Программы/DV Rodu Vudivi/dvlauncher";
#endif
    // The launcher runs from the player's folder: the uninstall entry points there, and a
    // self-update replaces it there. Its release key lies beside it.
    fs::create_directories(utf8Path(launcherExe).parent_path() / ".dvkeys");
    fs::copy_file(DVLAUNCHER_PATH, utf8Path(launcherExe));
    fs::copy_file(temp.file("keys/ed25519.pub"), utf8Path(launcherExe).parent_path() / ".dvkeys" / "ed25519.pub");
    fs::permissions(utf8Path(launcherExe), fs::perms::owner_all, fs::perm_options::add);
  }

  std::vector<std::string> playerEnvironment() const {
    return {"HOME=" + profile,
            "USERPROFILE=" + profile,
            "LOCALAPPDATA=" + localAppData,
            "XDG_DATA_HOME=" + profile + "/.local/share",
            "XDG_CONFIG_HOME=" + profile + "/.config",
            "PATH=/usr/bin:/bin"};
  }

  // A launcher started with `args`; its page client once it prints its address.
  std::unique_ptr<httplib::Client> startPlayersLauncher(std::unique_ptr<testing::ChildProcess>& process,
                                                        const std::string& program,
                                                        const std::vector<std::string>& args) {
    process = std::make_unique<testing::ChildProcess>(program, args, playerEnvironment(), profile);
    std::string address = process->readLine(30s);
    EXPECT_TRUE(address.starts_with("http://127.0.0.1:")) << address << process->stderrText();
    if (!address.starts_with("http://127.0.0.1:")) return nullptr;
    pagePort = address.substr(17, address.size() - 18);
    auto client = std::make_unique<httplib::Client>(address.substr(7, address.size() - 8));
    client->set_read_timeout(20s);
    return client;
  }

  // The command line of the uninstall entry's value, split as the system runs it.
  std::pair<std::string, std::vector<std::string>> entryCommand(const std::string& name) {
#ifdef _WIN32
    const std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\DVVarer";
    const std::wstring wideName(name.begin(), name.end());
    wchar_t value[4096];
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), wideName.c_str(), RRF_RT_REG_SZ, nullptr, value, &size) != 0)
      return {};
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(value, &count);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(utf8Text(fs::path(words[i])));
    LocalFree(words);
    if (args.empty()) return {};
    std::string program = args.front();
    args.erase(args.begin());
    return {program, args};
#else
    auto entry = parseJson(readFile(profile + "/.local/share/Drevanta/uninstall/DVVarer.json"));
    if (!entry || !entry->contains(name)) return {};
    return {"/bin/sh", {"-c", "exec " + (*entry)[name].get<std::string>()}};
#endif
  }

  // Files by UTF-8 paths: the library reads a narrow path in another code page on Windows.
  static void put(const std::string& path, const std::string& content) {
    fs::create_directories(utf8Path(path).parent_path());
    std::ofstream(utf8Path(path), std::ios::binary) << content;
  }
  static std::string get(const std::string& path) {
    std::ifstream in(utf8Path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The path with this system's separators.
  static std::string local(std::string path) {
#ifdef _WIN32
    std::replace(path.begin(), path.end(), '/', '\\');
#endif
    return path;
  }

  bool listedNamesGone() const {
    // "data" holds the release's files beyond the fixed names: they go, and so does the folder.
    for (const char* name : {"DV Varer.exe", ".dv_installed.json", ".dv_staging", "cache", "data"})
      if (fs::exists(fs::symlink_status(utf8Path(installFolder + "/" + name)))) return false;
    return true;
  }
  bool installedFilesMatch() {
    for (const auto& entry : fs::recursive_directory_iterator(utf8Path(gameSource()))) {
      if (!entry.is_regular_file()) continue;
      auto relative = fs::relative(entry.path(), utf8Path(gameSource()));
      if (get(utf8Text(utf8Path(installFolder) / relative)) != get(utf8Text(entry.path()))) return false;
    }
    return true;
  }
  int64_t bytesDone() {
    Json snapshot = state();
    return snapshot.contains("progress") ? snapshot["progress"].value("bytesDone", int64_t{0}) : 0;
  }
};

TEST_F(PlayersFolders, EveryStepWorksInThePlayersOwnFolders) {
  const PlayerFolders rows[] = {
      {"Cyrillic user name, default folder", "Users/Иван", ""},
      {"blanks and apostrophes", "Users/Jim O'Neil", "Games/D'Artagnan's Игры/DV Varer"},
      {"past 260 characters", "Users/Пётр",
       "Игры/Папка для игр с очень длинным именем 1/Папка для игр с очень длинным именем 2/"
       "Папка для игр с очень длинным именем 3/Папка для игр с очень длинным именем 4/"
       "Папка для игр с очень длинным именем 5/Папка для игр с очень длинным именем 6/DV Varer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    placeFolders(row);
    if (std::string(row.name) == "past 260 characters") {
      auto characters =
          std::count_if(installFolder.begin(), installFolder.end(), [](char c) { return (c & 0xC0) != 0x80; });
      ASSERT_GT(characters, 260);
    }
#ifdef _WIN32
    // Wine's process start corrupts its own heap on a working folder past 260 characters (the
    // launcher dies in "malloc(): invalid size"); real Windows is on the list of checks in docs/windows.md.
    const bool canPlay = std::string(row.name) != "past 260 characters";
#else
    const bool canPlay = true;
#endif
    std::vector<std::string> installArgs{"--port", "0"};
    if (!row.installDir.empty()) installArgs.insert(installArgs.end(), {"--install-dir", installFolder});
    page = startPlayersLauncher(launcher, launcherExe, installArgs);
    ASSERT_TRUE(page);
    ASSERT_TRUE(waitForChecked("not_installed")) << state().dump();
    EXPECT_EQ(state()["settings"].value("installDir", ""), installFolder);

    // Install; the connection drops and the download resumes; pause; cancel; install again.
    ASSERT_EQ(post("/api/settings", R"({"speedLimitKBps":256})"), 200);
    ASSERT_EQ(post("/api/install"), 200);
    ASSERT_TRUE(waitFor("downloading", 20s)) << state().dump();
    std::this_thread::sleep_for(1s);
    stopServer();
    int64_t beforeDrop = bytesDone();
    std::this_thread::sleep_for(500ms);
    serveOnBuiltInPort();
    for (int i = 0; i < 200 && bytesDone() <= beforeDrop + 64 * 1024; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_GT(bytesDone(), beforeDrop) << state().dump();
    ASSERT_EQ(post("/api/pause"), 200);
    ASSERT_TRUE(waitFor("paused", 20s)) << state().dump();
    EXPECT_TRUE(fs::exists(utf8Path(installFolder + "/.dv_staging")));
    ASSERT_EQ(post("/api/cancel"), 200);
    ASSERT_TRUE(waitFor("not_installed", 20s)) << state().dump();
    EXPECT_FALSE(fs::exists(utf8Path(installFolder + "/.dv_staging")));
    ASSERT_EQ(post("/api/settings", R"({"speedLimitKBps":0})"), 200);
    ASSERT_EQ(post("/api/install"), 200);
    ASSERT_TRUE(waitFor("ready")) << state().dump();
    EXPECT_TRUE(installedFilesMatch());

    // Repair a damaged file; clean the cache.
    put(installFolder + "/data/2.pak", "damaged");
    ASSERT_EQ(post("/api/repair"), 200);
    ASSERT_TRUE(waitFor("ready")) << state().dump();
    EXPECT_TRUE(installedFilesMatch());
    put(installFolder + "/cache/shaders.bin", "cache");
    put(installFolder + "/.dv_staging/data/0.pak.dvpart", "part");
    ASSERT_EQ(post("/api/clean-cache"), 200);
    EXPECT_FALSE(fs::exists(utf8Path(installFolder + "/cache")));
    EXPECT_FALSE(fs::exists(utf8Path(installFolder + "/.dv_staging")));

    // Launch: the game starts in the install folder and the launcher sees it end.
    if (canPlay) {
      ASSERT_EQ(post("/api/play"), 200) << state().dump();
      const std::string report = installFolder + "/game-report.txt";
      for (int i = 0; i < 400 && !fs::exists(utf8Path(report)); ++i) std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(fs::exists(utf8Path(report))) << state().dump();
      ASSERT_TRUE(waitFor("ready")) << state().dump();
    }

    // Uninstall from the entry: the player closes the launcher (whose check after the game
    // could otherwise write the installed state again), and the entry opens it in uninstall
    // mode, where the page uninstalls.
    page.reset();
    launcher.reset();
    auto [entryProgram, entryArgs] = entryCommand("UninstallString");
    ASSERT_FALSE(entryProgram.empty()) << "no uninstall entry";
    std::unique_ptr<testing::ChildProcess> fromEntry;
    auto entryPage = startPlayersLauncher(fromEntry, entryProgram, entryArgs);
    ASSERT_TRUE(entryPage);
    auto uninstalled = entryPage->Post("/api/uninstall", R"({"keepProfile":true})", "application/json");
    ASSERT_TRUE(uninstalled && uninstalled->status == 200);
    EXPECT_TRUE(listedNamesGone());
    entryPage.reset();
    fromEntry.reset();

    // Install again, start the game and, from another folder, a second copy of it; the quiet
    // uninstall ends this install's game only.
    page = startPlayersLauncher(launcher, launcherExe, installArgs);
    ASSERT_TRUE(page);
    ASSERT_TRUE(waitForChecked("not_installed")) << state().dump();
    ASSERT_EQ(post("/api/install"), 200);
    ASSERT_TRUE(waitFor("ready")) << state().dump();
    if (canPlay) {
      put(installFolder + "/hold", "");
      ASSERT_EQ(post("/api/play"), 200) << state().dump();
      ASSERT_TRUE(waitFor("running")) << state().dump();
    }
    const std::string otherCopy = local(profile + "/Бета/DV Varer");
    put(otherCopy + "/hold", "");
    fs::copy_file(utf8Path(installFolder + "/DV Varer.exe"), utf8Path(otherCopy + "/DV Varer.exe"),
                  fs::copy_options::overwrite_existing);
    testing::ChildProcess other(local(otherCopy + "/DV Varer.exe"), {}, playerEnvironment(), otherCopy);
    // The job writes the entry at its very end, a moment after the page shows "ready" (the game
    // may start meanwhile).
    auto [quietProgram, quietArgs] = entryCommand("QuietUninstallString");
    for (int i = 0; i < 100 && quietProgram.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      std::tie(quietProgram, quietArgs) = entryCommand("QuietUninstallString");
    }
    ASSERT_FALSE(quietProgram.empty());
    testing::ChildProcess quiet(quietProgram, quietArgs, playerEnvironment(), profile);
    EXPECT_EQ(quiet.wait(60s), 0) << quiet.stderrText();
    EXPECT_TRUE(listedNamesGone());
    // The launcher sees its game end (and its next check then finds nothing installed).
    for (int i = 0; i < 400 && progressState() == "running"; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_NE(progressState(), "running") << "the game was not ended";
    EXPECT_EQ(other.wait(0ms), -1) << "the copy in another folder was ended";
    fs::remove(utf8Path(otherCopy + "/hold"));

    // Self-update: the launcher in the player's folder replaces itself and starts the new one.
    release::LauncherOptions launcherRelease;
    launcherRelease.keyFile = keyFile();
    launcherRelease.repo = repo();
    launcherRelease.executable = temp.file("launcher-build/DV Raro Daruri.exe");
    launcherRelease.version = "9.9.9";
    fs::create_directories(utf8Path(temp.file("launcher-build")));
    fs::copy_file(DV_TEST_NEW_LAUNCHER_PATH, utf8Path(launcherRelease.executable),
                  fs::copy_options::overwrite_existing);
    ASSERT_TRUE(release::signLauncher(launcherRelease));
    ASSERT_EQ(post("/api/check"), 200);
    EXPECT_EQ(launcher->wait(60s), 0) << state().dump() << launcher->stderrText();
    EXPECT_EQ(get(launcherExe), readFile(DV_TEST_NEW_LAUNCHER_PATH));
    for (int i = 0; i < 200 && get(launcherExe + ".ran").empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(get(launcherExe + ".ran"), "--cleanup-old\n--port\n" + pagePort + "\n--\n");
    page.reset();
    launcher.reset();
    fs::remove_all(utf8Path(repo() + "/launcher"));  // the next row starts without a launcher release
  }
}

}  // namespace
}  // namespace dv::launcher
