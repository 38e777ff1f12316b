#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "support/app_access.h"
#include "support/release_fixture.h"
#include "support/window_probe.h"

namespace dv::launcher {
namespace {

using updater::ProgressState;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::writeFile;

constexpr const char* kExeMissing = "исполняемый файл DV Varer.exe не найден — выполните проверку файлов";
constexpr const char* kSignInFirst = "войдите в аккаунт закрытого теста перед запуском игры";

// What the helper game wrote about its own start.
struct GameReport {
  std::string cwd;
  std::vector<std::string> args, descriptors;
  std::map<std::string, std::vector<std::string>> env;  // every value a name was given
};

class GameLaunch : public testing::ReleaseFixture {
 protected:
  // An update server that counts requests: a check after the game shows up here.
  std::atomic<int> requests{0};
  testing::LoopbackServer upstream;
  void startUpstream() {
    upstream.server.Get(".*", [this](const httplib::Request&, httplib::Response& response) {
      ++requests;
      response.status = 503;
    });
    upstream.start();
  }

  // Puts the helper game at `relative` below `folder` without its run bit, as a download
  // leaves it.
  static void placeGame(const std::string& folder, const std::string& relative) {
    fs::path target = fs::path(folder) / relative;
    fs::create_directories(target.parent_path());
    fs::copy_file(DV_TEST_GAME_PATH, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms(0644), fs::perm_options::replace);
  }

  // Waits for the report in the game's working folder; empty cwd when none came.
  static GameReport waitReport(const std::string& folder) {
    const std::string path = folder + "/game-report.txt";
    for (int i = 0; i < 200 && !fs::exists(path); ++i) std::this_thread::sleep_for(25ms);
    GameReport report;
    std::istringstream lines(testing::readFile(path));
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find('=');
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "cwd") report.cwd = value;
      if (key == "arg") report.args.push_back(value);
      if (key == "fd") report.descriptors.push_back(value);
      if (key == "env") {
        auto split = value.find('=');
        report.env[value.substr(0, split)].push_back(value.substr(split + 1));
      }
    }
    return report;
  }

  static bool waitGameEnded(LauncherApp& app) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(app.mu);
        if (!access(app).gameRunning) return true;
      }
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  static void holdManifest(LauncherApp& app, const std::string& exe, std::vector<std::string> args) {
    auto manifest = std::make_shared<updater::ReleaseManifest>();
    manifest->Version = "1.0.0";
    manifest->LaunchExe = exe;
    manifest->LaunchArgs = std::move(args);
    std::lock_guard lock(app.mu);
    access(app).manifest = manifest;
  }
};

TEST_F(GameLaunch, StartsFromTheManifestWithTheSessionAndReturnsToReadyWhenTheGameEnds) {
  startUpstream();
  // Inherited values of the same names must not reach the game.
  testing::setEnv("DV_AUTH_SERVER", "http://inherited.example");
  testing::setEnv("DV_SESSION_TOKEN", "inherited-token");
  // A descriptor without close-on-exec (on Windows an inheritable handle), as any library might
  // leave one.
#ifdef _WIN32
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE stray = ::CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(stray, nullptr);
  testing::setEnv("DV_TEST_PROBE_HANDLE", std::to_string(reinterpret_cast<uintptr_t>(stray)));
#else
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
#endif

  auto app = makeApp(upstream.origin() + "//");
  {
    std::lock_guard lock(app->mu);
    access(app).settings.AuthToken = "session-1";
    access(app).settings.AutoCheck = false;
  }
  placeGame(installDir(), "bin/Game Binary");
  writeFile(installDir() + "/hold", "");
  holdManifest(*app, "bin\\Game Binary", {"-windowed", "two words", "say \"hi\""});

  testing::LocalApi local(app);
  int minimizedBefore = testing::windowMinimized;

  auto played = local.post("/api/play");
  ASSERT_TRUE(played);
  EXPECT_EQ(played->status, 200);
  EXPECT_EQ(played->body, "{\"ok\":true}\n");
  auto report = waitReport(installDir());
#ifdef _WIN32
  ::CloseHandle(stray);
  testing::unsetEnv("DV_TEST_PROBE_HANDLE");
#else
  ::close(stray);
#endif
  testing::unsetEnv("DV_AUTH_SERVER");
  testing::unsetEnv("DV_SESSION_TOKEN");

  EXPECT_EQ(fs::path(report.cwd), fs::canonical(installDir()));
  EXPECT_EQ(report.args, (std::vector<std::string>{"-windowed", "two words", "say \"hi\""}));
  EXPECT_EQ(report.env["DV_SESSION_TOKEN"], std::vector<std::string>{"session-1"});
  EXPECT_EQ(report.env["DV_AUTH_SERVER"], std::vector<std::string>{upstream.origin()});
  EXPECT_EQ(report.env["HOME"], std::vector<std::string>{::getenv("HOME")});  // the rest is inherited
  EXPECT_TRUE(report.descriptors.empty()) << "inherited descriptors: " << ::testing::PrintToString(report.descriptors);
  EXPECT_EQ(testing::windowMinimized, minimizedBefore + 1);
  EXPECT_TRUE(testing::windowToldGameRunning) << "the window was not told the game runs, so it keeps its page";
  {
    auto progress = progressOf(*app);
    EXPECT_EQ(progress.State, ProgressState::Running);
    EXPECT_EQ(progress.Phase, "DV Varer запущена...");
  }

  auto second = local.post("/api/play");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 400);
  EXPECT_EQ(Json::parse(second->body)["error"], "игра уже запущена");

  fs::remove(installDir() + "/hold");
  ASSERT_TRUE(waitGameEnded(*app));
  EXPECT_FALSE(testing::windowToldGameRunning) << "the window was not told the game ended, so it builds no page";
  auto progress = progressOf(*app);
  EXPECT_EQ(progress.State, ProgressState::Ready);
  EXPECT_EQ(progress.Phase, "Готово к запуску");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(requests, 0) << "AutoCheck is off: no check after the game";
}

TEST_F(GameLaunch, ACheckFollowsTheGameWhenAutoCheckIsOn) {
  startUpstream();
  auto app = makeApp(upstream.origin());
  placeGame(installDir(), "DV Varer.exe");
  ASSERT_TRUE(app->launchGame());
  ASSERT_TRUE(waitGameEnded(*app));
  for (int i = 0; i < 200 && requests == 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_GT(requests, 0);
}

// Which executable is chosen, and every refusal, which leaves the status as it was.
TEST_F(GameLaunch, ExecutableChoiceAndRefusals) {
  struct Case {
    const char* name;
    const char* manifestExe;  // nullptr: no manifest held
    const char* stateExe;     // nullptr: no installed-state file
    const char* placedAt;     // where the game is, relative to the install folder; nullptr: nowhere
    bool requireAuth;
    const char* token;
    const char* refusal;  // nullptr: the game starts
  };
  const Case cases[] = {
      {"nothing known: the default name", nullptr, nullptr, "DV Varer.exe", false, "", nullptr},
      {"nothing known and nothing there", nullptr, nullptr, nullptr, false, "", kExeMissing},
      {"installed state names the executable", nullptr, "tools/run.bin", "tools/run.bin", false, "", nullptr},
      {"installed state without a name", nullptr, "", "DV Varer.exe", false, "", nullptr},
      {"manifest wins over the installed state", "game/main", "tools/run.bin", "game/main", false, "", nullptr},
      {"manifest names a missing file", "bin/absent", nullptr, "DV Varer.exe", false, "", kExeMissing},
      {"manifest leaves the install folder", "..\\outside", nullptr, "../outside", false, "", kExeMissing},
      {"manifest names an absolute path", "/bin/true", nullptr, nullptr, false, "", kExeMissing},
      {"sign-in required, none given", nullptr, nullptr, "DV Varer.exe", true, "", kSignInFirst},
      {"sign-in required and given", nullptr, nullptr, "DV Varer.exe", true, "tok", nullptr},
  };
  auto app = makeApp("http://127.0.0.1:1");
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case in a folder of its own, one level down so that "../outside" stays in the test.
    std::string folder = temp.file("case" + std::to_string(index++) + "/install");
    fs::create_directories(folder);
    if (c.placedAt) placeGame(folder, c.placedAt);
    if (c.stateExe)
      writeFile(folder + "/.dv_installed.json",
                std::string("{\"version\":\"1.0.0\",\"launchExe\":\"") + c.stateExe + "\"}");
    {
      std::lock_guard lock(app->mu);
      access(app).manifest.reset();
      access(app).settings.InstallDir = folder;
      access(app).settings.AuthToken = c.token;
      access(app).settings.AutoCheck = false;
      access(app).serverRequireAuth = c.requireAuth;
      access(app).progress.State = ProgressState::Ready;
      access(app).progress.Phase = "before";
    }
    if (c.manifestExe) holdManifest(*app, c.manifestExe, {});
    auto before = progressOf(*app);
    auto launched = app->launchGame();
    if (c.refusal) {
      ASSERT_FALSE(launched);
      EXPECT_EQ(launched.error().message(), c.refusal);
      EXPECT_EQ(progressOf(*app), before);
      std::lock_guard lock(app->mu);
      EXPECT_FALSE(access(app).gameRunning);
      continue;
    }
    ASSERT_TRUE(launched) << launched.error().message();
    auto report = waitReport(folder);
    EXPECT_EQ(fs::path(report.cwd), fs::canonical(folder));
    EXPECT_TRUE(report.args.empty());
    EXPECT_EQ(report.env["DV_SESSION_TOKEN"], std::vector<std::string>{c.token});  // present even when empty
    EXPECT_EQ(report.env["DV_AUTH_SERVER"], std::vector<std::string>{"http://127.0.0.1:1"});
    ASSERT_TRUE(waitGameEnded(*app));
  }
}

TEST_F(GameLaunch, AFailedStartIsShownAndReturned) {
  auto app = makeApp("http://127.0.0.1:1");
  // Present but not a program the system can run.
  writeFile(installDir() + "/DV Varer.exe", "not a program");
  {
    std::lock_guard lock(app->mu);
    access(app).progress.Error.clear();
  }
  auto launched = app->launchGame();
  ASSERT_FALSE(launched);
  EXPECT_NE(launched.error().message().find("DV Varer.exe"), std::string::npos) << launched.error().message();
  auto progress = progressOf(*app);
  EXPECT_EQ(progress.State, ProgressState::Ready);
  EXPECT_EQ(progress.Phase, "Ошибка запуска");
  EXPECT_EQ(progress.Error, launched.error().message());
  std::lock_guard lock(app->mu);
  EXPECT_FALSE(access(app).gameRunning);
}

#ifndef _WIN32  // "Text file busy" is how POSIX systems refuse to run a file open for writing
// A write handle that another process still holds for a moment (one started while the file
// was being written) makes the start fail with "Text file busy"; the start tries again.
TEST_F(GameLaunch, AGameFileBrieflyHeldForWritingStillStarts) {
  auto app = makeApp("http://127.0.0.1:1");
  placeGame(installDir(), "DV Varer.exe");
  int writer = ::open((installDir() + "/DV Varer.exe").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::thread release([writer] {
    std::this_thread::sleep_for(300ms);
    ::close(writer);
  });
  auto launched = app->launchGame();
  release.join();
  ASSERT_TRUE(launched) << launched.error().message();
  EXPECT_EQ(fs::path(waitReport(installDir()).cwd), fs::canonical(installDir()));
  ASSERT_TRUE(waitGameEnded(*app));
}
#endif

}  // namespace
}  // namespace dv::launcher

namespace dv::platform {
namespace {

#ifndef _WIN32
// The launcher blocks SIGTERM for itself; the game must still be stoppable with it.
TEST(StartProcess, TheGameDoesNotInheritBlockedSignals) {
  sigset_t terminate, previous;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &terminate, &previous);
  auto id = startProcess(ProcessStart{DV_TEST_SLEEPER_PATH, {}, "", {}});
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(id) << id.error().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(::kill(static_cast<pid_t>(*id), SIGTERM), 0);
  EXPECT_EQ(waitProcess(*id), 128 + SIGTERM);  // ended by the signal, not after its 120 s
}
#endif

}  // namespace
}  // namespace dv::platform
