#include "updater/self_update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>

#include "support/app_access.h"
#include "support/disk_steps.h"
#include "support/process.h"
#include "support/release_fixture.h"
#include "support/sockets.h"
#include "support/window_probe.h"

namespace dv::launcher {
namespace {

using updater::ProgressState;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::writeFile;

constexpr const char* kCurrentLauncher = "the launcher that runs now";

class SelfUpdate : public testing::ReleaseFixture {
 protected:
  // Signs the helper "new launcher" as launcher release `version`.
  updater::LauncherRelease publishLauncher(const std::string& version) {
    std::string build = temp.file("launcher-build/DV Raro Daruri.exe");
    fs::create_directories(fs::path(build).parent_path());
    fs::copy_file(DV_TEST_NEW_LAUNCHER_PATH, build, fs::copy_options::overwrite_existing);
    release::LauncherOptions options;
    options.keyFile = keyFile();
    options.repo = repo();
    options.executable = build;
    options.version = version;
    auto release = release::signLauncher(options);
    EXPECT_TRUE(release) << release.error().message();
    return release.value_or(updater::LauncherRelease{});
  }

  // The launcher that a self-update replaces.
  void placeCurrentLauncher() { writeFile(selfExecutable(), kCurrentLauncher); }

  // A launcher path of its own for one case of a table. A launcher that an earlier case started
  // may still be running, and Windows keeps a running program's file from being removed.
  std::string caseExecutable(int number) const {
    return temp.file("self-" + std::to_string(number) + "/DV Raro Daruri.exe");
  }

  // What the started launcher recorded: its arguments, each run ending in "--".
  std::string recordedStart(std::chrono::milliseconds timeout = 5s) { return recordedStart(selfExecutable(), timeout); }
  std::string recordedStart(const std::string& executable, std::chrono::milliseconds timeout = 5s) {
    const std::string path = executable + ".ran";
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until && !readFile(path).ends_with("--\n"))
      std::this_thread::sleep_for(20ms);
    return readFile(path);
  }

  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

TEST_F(SelfUpdate, SwapsInTheSignedReleaseRestartsItAndEndsTheProcess) {
  auto published = publishLauncher("0.9.5");
  writeFile(gameSource() + "/DV Varer.exe", "game");
  publish("1.0.0");
  startServer();
  placeCurrentLauncher();
  // Leftovers of an earlier attempt.
  writeFile(selfExecutable() + ".old", "an older launcher");
  writeFile(selfExecutable() + ".new", "a broken download");

  auto app = makeApp(origin);
  {
    std::lock_guard lock(app->mu);
    access(app).settings.AutoCheck = false;  // the route starts it here
  }
  app->pagePort = 45678;
  app->checkAll();
  testing::LocalApi local(app);
  int closedBefore = testing::windowClosed;

  auto started = local.post("/api/self-update");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200);
  EXPECT_EQ(progressOf(*app).Phase, "Автообновление DV Rodu Vudivi до v0.9.5...");
  ASSERT_TRUE(waitFor([&] { return *exitStatus != -1; })) << progressOf(*app).Error;
  EXPECT_EQ(*exitStatus, 0);
  EXPECT_EQ(testing::windowClosed, closedBefore + 1);

  EXPECT_EQ(readFile(selfExecutable()), readFile(DV_TEST_NEW_LAUNCHER_PATH));
#ifndef _WIN32  // Windows keeps no run permission
  EXPECT_EQ(fs::status(selfExecutable()).permissions(), fs::perms(0755));
#endif
  EXPECT_EQ(readFile(selfExecutable() + ".old"), kCurrentLauncher);
  EXPECT_FALSE(fs::exists(selfExecutable() + ".new"));
  // The page's port goes along, so that a page in a browser finds the new launcher there.
  EXPECT_EQ(recordedStart(), "--cleanup-old\n--port\n45678\n--\n");

  auto progress = progressOf(*app);
  EXPECT_EQ(progress.State, ProgressState::SelfUpdating);
  EXPECT_EQ(progress.BytesDone, published.Size);
  EXPECT_EQ(progress.BytesTotal, published.Size);
  EXPECT_EQ(progress.Percent, 100);
}

#ifndef _WIN32  // paths compared as spelt here; the Windows replace has its own test
// The new executable's data is on the disk before it takes the name, which it takes in one rename
// over the running launcher (kept under its second name by a link), never leaving the name empty;
// the folder is flushed after the rename.
TEST_F(SelfUpdate, TheNewExecutableIsFlushedBeforeTheSwapAndTheFolderAfter) {
  publishLauncher("0.9.5");
  writeFile(gameSource() + "/DV Varer.exe", "game");
  publish("1.0.0");
  startServer();
  placeCurrentLauncher();
  auto app = makeApp(origin);
  {
    std::lock_guard lock(app->mu);
    access(app).settings.AutoCheck = false;
  }
  app->checkAll();
  testing::LocalApi local(app);
  testing::DiskStepRecorder recorder;
  auto started = local.post("/api/self-update");
  ASSERT_TRUE(started);
  ASSERT_TRUE(waitFor([&] { return *exitStatus != -1; })) << progressOf(*app).Error;
  ASSERT_EQ(*exitStatus, 0);

  using platform::DiskStep;
  auto steps = recorder.steps();
  const std::string executable = selfExecutable();
  long flush = testing::findStep(steps, DiskStep::FlushFile, executable + ".new");
  long swap = testing::findStep(steps, DiskStep::Rename, executable + ".new", executable);
  ASSERT_GE(flush, 0);
  ASSERT_GE(swap, 0);
  EXPECT_LT(flush, swap);
  EXPECT_LT(testing::findStep(steps, DiskStep::Rename, executable, executable + ".old"), 0)
      << "the running launcher left its name before the new one took it";
  EXPECT_GE(testing::findStep(steps, DiskStep::FlushFolder, platform::parentDir(executable), {}, swap), 0);
  recordedStart();  // the started launcher has finished writing beside the test's files
}
#endif

// Failures before the swap leave the running launcher alone and nothing new beside it.
TEST_F(SelfUpdate, FailuresLeaveTheCurrentLauncherInPlace) {
  auto published = publishLauncher("0.9.5");
  startServer();
  struct Case {
    const char* name;
    std::function<void(updater::LauncherRelease&)> change;
    bool currentExists;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong sha256", [](auto& r) { r.SHA256 = std::string(64, '0'); }, true,
       "несовпадение SHA-256 при самообновлении лаунчера"},
      {"sha256 in capitals is the same digest",
       [](auto& r) {
         for (auto& c : r.SHA256) c = static_cast<char>(std::toupper(c));
       },
       true, ""},
      {"not found", [](auto& r) { r.URL = "/launcher/0.9.5/absent.exe"; }, true,
       "ошибка загрузки обновления лаунчера: HTTP 404"},
      {"no url", [](auto& r) { r.URL.clear(); }, true, "нет данных для самообновления лаунчера"},
      {"no sha256", [](auto& r) { r.SHA256.clear(); }, true, "нет данных для самообновления лаунчера"},
      {"current launcher cannot be moved", [](auto&) {}, false, "не удалось переместить текущий лаунчер: "},
  };
  int caseNumber = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string executable = caseExecutable(++caseNumber);
    if (c.currentExists)
      writeFile(executable, kCurrentLauncher);
    else
      fs::create_directories(fs::path(executable).parent_path());
    updater::LauncherRelease release = published;
    c.change(release);
    auto app = makeApp(origin);
    auto applied = app->engine->applySelfUpdateAt(executable, Context(), origin, &release, "", nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(applied) << applied.error().message();
      EXPECT_EQ(recordedStart(executable), "--cleanup-old\n--\n");
      continue;
    }
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().message().starts_with(c.error)) << applied.error().message();
    if (c.currentExists) {
      EXPECT_EQ(readFile(executable), kCurrentLauncher);
    }
    EXPECT_FALSE(fs::exists(executable + ".new"));
    EXPECT_FALSE(fs::exists(executable + ".old"));
  }
  auto none = makeApp(origin)->engine->ApplySelfUpdate(Context(), origin, nullptr, "", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "нет данных для самообновления лаунчера");
}

TEST_F(SelfUpdate, AFailedTaskShowsTheErrorAndKeepsTheProcess) {
  auto published = publishLauncher("0.9.5");
  startServer();
  placeCurrentLauncher();
  auto app = makeApp(origin);
  auto tampered = published;
  tampered.SHA256 = std::string(64, 'a');
  tampered.Size = 0;  // no total: the percentage stays 0
  {
    std::lock_guard lock(app->mu);
    access(app).launcherUpdate = std::make_shared<const updater::LauncherRelease>(tampered);
  }
  ASSERT_TRUE(app->startSelfUpdate());
  ASSERT_TRUE(waitFor([&] { return progressOf(*app).State == ProgressState::Error; }));
  auto progress = progressOf(*app);
  EXPECT_EQ(progress.Phase, "Ошибка самообновления");
  EXPECT_EQ(progress.Error, "несовпадение SHA-256 при самообновлении лаунчера");
  EXPECT_EQ(progress.BytesDone, published.Size);
  EXPECT_EQ(progress.Percent, 0);
  EXPECT_EQ(*exitStatus, -1);
  EXPECT_EQ(readFile(selfExecutable()), kCurrentLauncher);
}

TEST_F(SelfUpdate, TheReleaseComesFromTheCheckElseFromTheManifest) {
  // The download waits until the test has seen the starting status, then finds nothing.
  std::atomic<bool> release{false};
  testing::LoopbackServer gated;
  gated.server.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    for (int i = 0; i < 250 && !release; ++i) std::this_thread::sleep_for(20ms);
    response.status = 404;
  });
  gated.start();
  auto app = makeApp(gated.origin());
  auto refused = app->startSelfUpdate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "нет доступного обновления лаунчера");
  EXPECT_EQ(progressOf(*app).State, ProgressState::NotInstalled);

  // A manifest's release is taken even when it is older than this launcher.
  auto manifest = std::make_shared<updater::ReleaseManifest>();
  manifest->Launcher = updater::LauncherRelease{"0.1", 10, std::string(64, 'b'), "/launcher/0.1/x.exe", ""};
  {
    std::lock_guard lock(app->mu);
    access(app).manifest = manifest;
    // what a finished repair leaves behind: none of it is the self-update's
    access(app).progress.BytesDone = access(app).progress.BytesTotal = 270 << 20;
    access(app).progress.SpeedBps = 1 << 20;
    access(app).progress.ETASec = 5;
  }
  ASSERT_TRUE(app->startSelfUpdate());
  auto progress = progressOf(*app);
  EXPECT_EQ(progress.State, ProgressState::SelfUpdating);
  EXPECT_EQ(progress.Phase, "Автообновление DV Rodu Vudivi до v0.1...");
  EXPECT_EQ(progress.Percent, 0);
  EXPECT_EQ(std::tuple(progress.BytesDone, progress.BytesTotal, progress.SpeedBps, progress.ETASec),
            std::tuple(0, 0, 0.0, 0));
  release = true;
  ASSERT_TRUE(waitFor([&] { return progressOf(*app).State == ProgressState::Error; }));
  EXPECT_EQ(progressOf(*app).Error, "ошибка загрузки обновления лаунчера: HTTP 404");
}

// Releases published at the server's root are fetched from the origin directly, also when
// the server only answers the query form; other paths follow the route form.
TEST_F(SelfUpdate, RootReleasesBypassTheQueryForm) {
  std::string build = readFile(DV_TEST_NEW_LAUNCHER_PATH);
  std::mutex seenMutex;
  std::vector<std::string> seen;
  testing::LoopbackServer fake;
  fake.server.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(seenMutex);
    seen.push_back(request.target);
    response.set_content(build, "application/octet-stream");
  });
  fake.start();
  struct Case {
    std::string url, requested;
  };
  const Case cases[] = {
      {"/DV%20Raro%20Daruri.exe", "/DV%20Raro%20Daruri.exe"},
      {"/DV%20Raro%20Daruri.exe?v=2", "/DV%20Raro%20Daruri.exe?v=2"},
      {"/launcher/0.9.5/DV%20Raro%20Daruri.exe", "/api.php?r=%2Flauncher%2F0.9.5%2FDV+Raro+Daruri.exe"},
  };
  auto app = makeApp(fake.origin());
  app->engine->UsePHPQuery.store(true);
  int caseNumber = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string executable = caseExecutable(++caseNumber);
    writeFile(executable, kCurrentLauncher);
    updater::LauncherRelease release{"0.9.5", static_cast<int64_t>(build.size()), platform::sha256Hex(build), c.url,
                                     ""};
    {
      std::lock_guard lock(seenMutex);
      seen.clear();
    }
    auto applied = app->engine->applySelfUpdateAt(executable, Context(), fake.origin() + "/", &release, "", nullptr);
    EXPECT_TRUE(applied) << applied.error().message();
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(seen, std::vector<std::string>{c.requested});
  }
}

// A body that goes on past the signed size must not fill the disk.
TEST_F(SelfUpdate, AnOverLongBodyIsCutAtTheSignedSize) {
  testing::LoopbackServer endless;
  endless.server.Get(".*", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream",
                                          [sent = 0](size_t, httplib::DataSink& sink) mutable {
                                            std::string chunk(64 * 1024, 'x');
                                            if (++sent > 400) {  // bounded: 25 MiB at most
                                              sink.done();
                                              return true;
                                            }
                                            return sink.write(chunk.data(), chunk.size());
                                          });
  });
  endless.start();
  placeCurrentLauncher();
  updater::LauncherRelease release{"0.9.5", 1000, std::string(64, 'c'), "/launcher/0.9.5/x.exe", ""};
  int64_t mostReceived = 0;
  auto app = makeApp(endless.origin());
  auto applied = app->engine->applySelfUpdateAt(selfExecutable(), Context(), endless.origin(), &release, "",
                                                [&](int64_t received, int64_t) { mostReceived = received; });
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "несовпадение SHA-256 при самообновлении лаунчера");
  EXPECT_LE(mostReceived, 1000 + 64 * 1024);
  EXPECT_FALSE(fs::exists(selfExecutable() + ".new"));
  EXPECT_EQ(readFile(selfExecutable()), kCurrentLauncher);
}

TEST(CleanupOldSelf, RemovesTheOldFileOrGivesUpAfterTenTries) {
  testing::TempDir temp;
  const std::string exe = temp.file("DV Raro Daruri.exe");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    int tries;
    bool remains;
  };
  const Case cases[] = {
      {"no old file", [] {}, 0, false},
      {"old file", [&] { writeFile(exe + ".old", "previous"); }, 1, false},
      // Stands in for a file the ending process still holds. A folder with content cannot be
      // deleted as a file, even by root, whom permissions do not stop.
      {"old file that stays", [&] { writeFile(exe + ".old/held", "x"); }, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(updater::cleanupOldSelfAt(exe), c.tries);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(fs::exists(exe + ".old"), c.remains);
    if (c.remains) {
      EXPECT_GE(elapsed, 1400ms);
    } else {
      EXPECT_LT(elapsed, 1000ms);
    }
  }
}

// The whole path as a user meets it: the new launcher starts with --cleanup-old and the
// previous one is gone.
TEST(CleanupOldSelf, TheBuiltLauncherRemovesItsOldFileAtStartUp) {
  testing::TempDir home;
  const std::string exe = home.file("bin/DV Raro Daruri.exe");
  fs::create_directories(fs::path(exe).parent_path());
  fs::copy_file(DVLAUNCHER_PATH, exe);
  writeFile(exe + ".old", "previous launcher");
  testing::ChildProcess launcher(
      exe, {"--cleanup-old", "--port", "0"},
      {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + home.file(".local/share")});
  std::string address = launcher.readLine(15s);
  ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << launcher.stderrText();
  EXPECT_FALSE(fs::exists(exe + ".old"));
  EXPECT_TRUE(fs::exists(exe));
  launcher.signal(SIGTERM);
  EXPECT_EQ(launcher.wait(5s), 0);
}

// The launcher that a self-update started takes over its predecessor's port once that one has
// let go of it, and picks another when it never does: a restart never ends for a busy port.
TEST(CleanupOldSelf, TheRestartedLauncherTakesOverItsPredecessorsPort) {
  testing::TempDir home;
  for (bool released : {true, false}) {
    SCOPED_TRACE(released ? "released" : "kept");
    // Not inherited by the launcher, or it would hold the port itself.
#ifdef _WIN32
    testing::Socket holder = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
    testing::Socket holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
    sockaddr_in address = testing::loopbackAddress(0);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    testing::ChildProcess launcher(
        DVLAUNCHER_PATH, {"--cleanup-old", "--port", port},
        {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + home.file(".local/share")});
    // While the port is held the launcher cannot serve on it.
    EXPECT_EQ(launcher.readLine(1s), "") << launcher.stderrText();
    if (released) testing::closeSocket(holder);
    std::string served = launcher.readLine(30s);
    ASSERT_TRUE(served.starts_with("http://127.0.0.1:")) << served << launcher.stderrText();
    EXPECT_EQ(served == "http://127.0.0.1:" + port + "/", released) << served;
    if (!released) testing::closeSocket(holder);
  }
}

}  // namespace
}  // namespace dv::launcher
