/*
 * Runs the launcher binary as a child process in a temporary home and judges it from outside, by
 * its exit status, its stderr, the files it leaves and the JSON of its local HTTP server. A
 * launcher that serves prints its address as the first line of output, so tests read that line
 * before they query /api/state or start another launcher. Quiet uninstalls are checked on planted
 * files instead, since they print no address and simply end. The fixture's home and environment
 * tie these together: the paths a test plants or looks for are the ones the child derives from the
 * same variables.
 */
#include <gtest/gtest.h>

#include <filesystem>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "core/json.h"
#include "support/process.h"
#include "support/test_support.h"
#include "updater/owned_files.h"

namespace dv {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so tests share no home, but the cases looped over
// inside one test do.
struct StartupFixture : ::testing::Test {
  testing::TempDir home;
  // HOME and XDG_DATA_HOME both point into the temporary home, which puts the data folder and the
  // default install folder there too.
  std::vector<std::string> environment() {
    return {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + home.file(".local/share")};
  }
  std::unique_ptr<testing::ChildProcess> start(const std::vector<std::string>& args) {
    return std::make_unique<testing::ChildProcess>(DVLAUNCHER_PATH, args, environment());
  }
  std::string dataDir() { return home.file(".dvroduvudivi"); }
};

TEST_F(StartupFixture, OptionErrorsAndHelp) {
  // Help ends with 0 and a bad option with 2. An option typed with two dashes is reported with
  // one: --bogus comes back as -bogus.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  } cases[] = {
      {{"-h"}, 0, "Usage of " DVLAUNCHER_PATH ":"},
      {{"-help"}, 0, "Usage of " DVLAUNCHER_PATH ":"},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-server"}, 2, "flag needs an argument: -server"},
  };
  for (const auto& c : cases) {
    auto process = start(c.args);
    EXPECT_EQ(process->wait(10s), c.status) << c.args[0];
    const std::string& text = process->stderrText();
    // The usage text goes on after its first line, so only the part before the first newline is
    // compared. Without a newline find gives npos and substr takes the whole text.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.firstLine);
    EXPECT_FALSE(std::filesystem::exists(dataDir())) << "option errors must not touch the data folder";
  }
}

TEST_F(StartupFixture, ATakenPortIsFatal) {
  // Declared before the launcher process and so destroyed after it: the port stays taken for the
  // launcher's whole life.
  testing::LoopbackServer busy;
  busy.start();
  auto process = start({"-port", std::to_string(busy.port)});
  EXPECT_EQ(process->wait(10s), 1);
#ifdef _WIN32
  const std::string reason = ": bind: ";  // the rest is the system's text
#else
  const std::string reason = ": bind: address already in use";
#endif
  EXPECT_NE(process->stderrText().find(" listen: listen tcp 127.0.0.1:" + std::to_string(busy.port) + reason),
            std::string::npos)
      << process->stderrText();
}

TEST_F(StartupFixture, ServesUntilTerminatedThenExitsCleanly) {
  std::string game = home.file("My Games/DV Varer");
  // Without --uninstall, --quiet does not stop the launcher from serving.
  auto process = start({"--quiet", "--install-dir", game, "--server", "https://ignored", "--debug"});
  std::string address = process->readLine(15s);
  ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << process->stderrText();
  std::string hostPort = address.substr(7, address.size() - 8);
  httplib::Client client(hostPort);
  auto response = client.Get("/api/state");
  ASSERT_TRUE(response);
  auto snapshot = Json::parse(response->body);
  EXPECT_EQ(snapshot["settings"]["installDir"], game);
  EXPECT_FALSE(snapshot["uninstallMode"]);
  // Read while the launcher still runs: the folder given as an option must be on disk by now, not
  // just after a clean exit.
  auto saved = Json::parse(testing::readFile(dataDir() + "/launcher.json"));
  EXPECT_EQ(saved["installDir"], game);
  process->signal(SIGTERM);
  // Zero means the launcher handled the signal and left by itself; a process killed by a signal
  // would show 128 plus its number.
  EXPECT_EQ(process->wait(5s), 0);
  EXPECT_FALSE(client.Get("/api/state"));  // the local server is gone
}

TEST_F(StartupFixture, UninstallWithoutQuietStartsInUninstallMode) {
  auto process = start({"-uninstall", "-port=0"});
  std::string address = process->readLine(15s);
  ASSERT_FALSE(address.empty());
  httplib::Client client(address.substr(7, address.size() - 8));
  EXPECT_TRUE(Json::parse(client.Get("/api/state")->body)["uninstallMode"]);
  process->signal(SIGINT);
  EXPECT_EQ(process->wait(5s), 0);
}

TEST_F(StartupFixture, ASecondStartHandsItsRequestToTheRunningLauncherAndEnds) {
  // The player's own data folder on both systems.
  std::vector<std::string> player = environment();
  // start() passes the plain environment, so the launchers here are built directly with this
  // longer one. They must all get the same list, or a later one would look for the running
  // launcher in another place.
  player.push_back("LOCALAPPDATA=" + home.file("AppData/Local"));
  auto first = std::make_unique<testing::ChildProcess>(DVLAUNCHER_PATH, std::vector<std::string>{"-port=0"}, player);
  std::string address = first->readLine(15s);
  ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << first->stderrText();
  httplib::Client client(address.substr(7, address.size() - 8));
  EXPECT_FALSE(Json::parse(client.Get("/api/state")->body)["uninstallMode"]);

  // The uninstall entry opens the launcher again: the running one takes the request.
  auto second = std::make_unique<testing::ChildProcess>(DVLAUNCHER_PATH,
                                                        std::vector<std::string>{"-uninstall", "-port=0"}, player);
  // A second launcher that began to serve on its own would not end, and the wait would run out
  // with -1 instead of 0.
  EXPECT_EQ(second->wait(20s), 0) << second->stderrText();
  auto state = Json::parse(client.Get("/api/state")->body);
  EXPECT_TRUE(state["uninstallMode"]);
  EXPECT_EQ(state["uninstallRequests"], 1);
  // A plain second start changes nothing and ends as well.
  auto third = std::make_unique<testing::ChildProcess>(DVLAUNCHER_PATH, std::vector<std::string>{"-port=0"}, player);
  EXPECT_EQ(third->wait(20s), 0) << third->stderrText();
  ASSERT_TRUE(client.Get("/api/state")) << "the first launcher still serves";
  // Still 1: the count follows uninstall requests, not starts.
  EXPECT_EQ(Json::parse(client.Get("/api/state")->body)["uninstallRequests"], 1);
  // Each uninstall handed over counts, so the page opens its dialog again for a second one.
  auto fourth = std::make_unique<testing::ChildProcess>(DVLAUNCHER_PATH,
                                                        std::vector<std::string>{"-uninstall", "-port=0"}, player);
  EXPECT_EQ(fourth->wait(20s), 0) << fourth->stderrText();
  EXPECT_EQ(Json::parse(client.Get("/api/state")->body)["uninstallRequests"], 2);
}

TEST_F(StartupFixture, QuietUninstallKeepsTheProfileAndNeverCreatesTheDataFolder) {
  std::string defaultDir = home.file(".local/share/Drevanta/DV Varer");
  std::string chosenDir = home.file("Jim's Games/DV Varer");
  struct Case {
    std::vector<std::string> args;
    std::string folder;
  } cases[] = {
      {{"--uninstall", "--quiet", "--cleanup-old"}, defaultDir},
      {{"-uninstall", "-quiet", "-install-dir", chosenDir}, chosenDir},
  };
  // Both cases use one home, and the first removes the shortcuts and the uninstall record, so
  // everything is planted again for the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // The single letter x is not valid JSON, so the uninstall has to manage with an unreadable
    // .dv_installed.json.
    for (const char* file : {"DV Varer.exe", "assets.pak", ".dv_installed.json", "cache/x", "profile.json"})
      testing::writeFile(c.folder + "/" + file, "x");
    // These lie outside the game folder and must go in both cases, also when the game was
    // installed in a folder of the player's choice.
    std::vector<std::string> integration = {home.file("Desktop/DV Varer.desktop"),
                                            home.file(".local/share/applications/DV Varer/DV Varer.desktop"),
                                            home.file(".local/share/Drevanta/uninstall/DVVarer.json")};
    for (const auto& file : integration) testing::writeFile(file, "x");
    auto process = start(c.args);
    EXPECT_EQ(process->wait(10s), 0) << process->stderrText();
    EXPECT_EQ(process->stderrText(), "");
    EXPECT_FALSE(std::filesystem::exists(c.folder + "/DV Varer.exe"));
    EXPECT_FALSE(std::filesystem::exists(c.folder + "/cache"));
    EXPECT_TRUE(std::filesystem::exists(c.folder + "/profile.json"));
    for (const auto& file : integration) EXPECT_FALSE(std::filesystem::exists(file)) << file;
    EXPECT_FALSE(std::filesystem::exists(dataDir()));
  }
}

// A launcher kept in the install folder: the quiet uninstall ends the game there but neither
// itself nor the launcher window that is open meanwhile.
TEST_F(StartupFixture, QuietUninstallEndsTheGameButNoLauncher) {
  namespace fs = std::filesystem;
  std::string folder = home.file("Games/DV Varer");
  std::string launcher = folder + "/dvlauncher";
  fs::create_directories(folder);
  fs::copy_file(DVLAUNCHER_PATH, launcher);
  // A sleeping test program under the game's file name plays the running game.
  fs::copy_file(DV_TEST_SLEEPER_PATH, folder + "/DV Varer.exe");
  testing::ChildProcess game(folder + "/DV Varer.exe", {}, {});
  testing::ChildProcess window(launcher, {"--port", "0"}, environment());
  // Waiting for the address makes sure that the window is up and serving before the uninstall
  // looks for processes to end.
  ASSERT_FALSE(window.readLine(15s).empty()) << window.stderrText();
  testing::ChildProcess quiet(launcher, {"--uninstall", "--quiet", "--install-dir", folder}, environment());
  EXPECT_EQ(quiet.wait(10s), 0) << quiet.stderrText();
  // 128 + 9 = 137: the game was killed and did not end by itself.
  EXPECT_EQ(game.wait(5s), 128 + SIGKILL);
  // -1 means still running after the 200 ms, which this check spends in full when it passes.
  EXPECT_EQ(window.wait(200ms), -1) << "the open launcher was ended";
  EXPECT_FALSE(fs::exists(folder + "/DV Varer.exe"));
  EXPECT_TRUE(fs::exists(launcher));
}

#ifndef _WIN32
// The program and arguments that start the launcher with `args` as a player would: root passes a
// read-only folder by its capabilities, so they are dropped (and the removal is refused as a
// player's is).
std::pair<std::string, std::vector<std::string>> asPlayer(std::vector<std::string> args) {
  // An ordinary user is already bound by folder permissions, so the launcher is run directly.
  if (::geteuid() != 0) return {DVLAUNCHER_PATH, args};
  // Put in front, so setpriv reads its own options, then the program, then the launcher's
  // arguments. Both options are needed: on exec root gets its inheritable capabilities as well as
  // the bounding set, so one left inheritable would come back. The user stays root and owns the
  // test's files, so the owner bits decide.
  args.insert(args.begin(),
              {"--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search,-fowner", DVLAUNCHER_PATH});
  return {"/usr/bin/setpriv", args};
}

// The quiet uninstall's exit status tells the outcome, whether it removes the game itself or a
// running launcher does it for it (which then leaves its uninstall mode: the game is gone).
TEST_F(StartupFixture, QuietUninstallTellsTheOutcomeByItsExitStatus) {
  namespace fs = std::filesystem;
  // Compared whole, with the kept file's path relative to the install folder, the reason in
  // brackets and the final newline. The text must be the same whichever process did the removal.
  const std::string keptReport =
      "DV Varer удалена не полностью. Остались: data/locked/big.pak (нет доступа). Закройте игру и программы, "
      "которые могут использовать эти файлы, и повторите удаление.\n";
  // The fourth pairing, alone with nothing held, is covered by
  // QuietUninstallKeepsTheProfileAndNeverCreatesTheDataFolder.
  struct Case {
    const char* name;
    bool launcherRuns, fileHeld;
    int status;
    std::string stderrText;
  } cases[] = {
      {"alone, a file stays", false, true, 1, keptReport},
      {"handed over, all removed", true, false, 0, ""},
      {"handed over, a file stays", true, true, 1, keptReport},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case, so a file kept in one cannot affect the next.
    const std::string folder = home.file(std::string("Games/") + c.name);
    updater::ReleaseManifest release;
    for (const char* path : {"DV Varer.exe", "data/locked/big.pak", "data/free.pak"}) {
      release.Files.emplace_back().Path = path;
      testing::writeFile(folder + "/" + path, "x");
    }
    testing::writeFile(folder + "/.dv_installed.json", R"({"version":"1.0.0"})");
    ASSERT_TRUE(updater::recordOwnedFiles(folder, release));
    // Deleting a file needs write permission on its folder, not on the file. Read and execute let
    // big.pak be found but not removed, while free.pak one level up still goes.
    if (c.fileHeld) fs::permissions(folder + "/data/locked", fs::perms::owner_read | fs::perms::owner_exec);

    std::unique_ptr<testing::ChildProcess> launcher;
    std::unique_ptr<httplib::Client> page;
    if (c.launcherRuns) {
      // Started in uninstall mode so that leaving it can be seen below, and as a player because
      // this process does the removal when the request is handed over.
      auto [program, args] = asPlayer({"--uninstall", "--port", "0"});
      launcher = std::make_unique<testing::ChildProcess>(program, args, environment());
      std::string address = launcher->readLine(15s);
      ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << launcher->stderrText();
      page = std::make_unique<httplib::Client>(address.substr(7, address.size() - 8));
    }
    auto [program, args] = asPlayer({"--uninstall", "--quiet", "--install-dir", folder});
    testing::ChildProcess quiet(program, args, environment());
    EXPECT_EQ(quiet.wait(60s), c.status);
    EXPECT_EQ(quiet.stderrText(), c.stderrText);
    EXPECT_FALSE(fs::exists(folder + "/DV Varer.exe"));
    EXPECT_FALSE(fs::exists(folder + "/data/free.pak"));
    EXPECT_EQ(fs::exists(folder + "/data/locked/big.pak"), c.fileHeld);
    if (page) {
      auto state = page->Get("/api/state");
      ASSERT_TRUE(state);
      // With all removed the mode is off again; with big.pak held it stays on, as the game is not
      // wholly gone.
      EXPECT_EQ(Json::parse(state->body)["uninstallMode"], c.fileHeld);
    }
    // Gives the write permission back, without which an ordinary user could not delete the
    // folder's contents afterwards.
    if (c.fileHeld) fs::permissions(folder + "/data/locked", fs::perms::owner_all);
  }
}
#endif

}  // namespace
}  // namespace dv
