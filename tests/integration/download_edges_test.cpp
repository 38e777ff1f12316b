// The download engine at its edges: servers that fall silent or dribble, a limit lowered in the
// middle of a file, wrong bytes at the right address, partial files of another release,
// releases that turn a file into a folder, what the player is told meanwhile, the launcher's own
// download stalled, and a manifest too large for a launcher to read.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/disk_steps.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/app_access.h"
#include "support/process.h"
#include "support/release_fixture.h"
#include "updater/installed_state.h"
#include "updater/pipeline.h"

namespace dv::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::writeFile;
using updater::ProgressState;

constexpr size_t kKiB = 1024;

std::string patterned(size_t size, char seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + (i * 2654435761u >> 13));
  return data;
}

// A file server that misbehaves on the first request of a route, or on all of them, and is
// bounded however it misbehaves: a held answer lets go after kHold, or at once when the server
// closes. Honest answers honour Range.
class UnsteadyServer : public testing::LoopbackServer {
 public:
  static constexpr auto kHold = 10s;
  std::string content;
  std::atomic<int> requests{0};
  std::atomic<bool> closing{false};

  explicit UnsteadyServer(std::string body) : content(std::move(body)) {
    // "/file": honest. "/silent-once": the first answer sends half, then holds the connection
    // silent. "/silent": every answer sends a quarter, then nothing. "/drip-once": the first
    // answer sends 40 bytes every 100 ms. "/cut-slowly": the first answer sends 256 KiB over
    // about a second and breaks off; later ones are 500. "/bad": one byte changed, every time.
    server.Get(R"(/(file|silent-once|silent|drip-once|cut-slowly|bad))",
               [this](const httplib::Request& request, httplib::Response& response) {
                 const bool first = ++requests == 1;
                 const std::string route = request.matches[1];
                 {
                   std::lock_guard lock(mutex_);
                   ranges_.push_back(request.get_header_value("Range"));
                 }
                 if (route == "bad") {
                   std::string wrong = content;
                   wrong[wrong.size() / 2] ^= 0x55;
                   return response.set_content(wrong, "application/octet-stream");
                 }
                 if (route == "cut-slowly" && !first) {
                   response.status = 500;
                   return;
                 }
                 if (route == "file" || (!first && route != "silent"))
                   return response.set_content(content, "application/octet-stream");
                 misbehave(route, response);
               });
    start();
  }
  ~UnsteadyServer() {
    closing = true;
    stop();
  }
  std::string url(const std::string& route) const { return origin() + route; }
  std::vector<std::string> ranges() {
    std::lock_guard lock(mutex_);
    return ranges_;
  }

 private:
  void misbehave(const std::string& route, httplib::Response& response) {
    const auto until = Clock::now() + kHold;
    auto hold = [this, until](Clock::duration step) {
      std::this_thread::sleep_for(step);
      return !closing && Clock::now() < until;
    };
    size_t cut = route == "silent-once" ? content.size() / 2 : route == "silent" ? content.size() / 4 : 256 * kKiB;
    response.set_content_provider(content.size(), "application/octet-stream",
                                  [this, route, cut, hold](size_t at, size_t length, httplib::DataSink& sink) {
                                    if (route == "drip-once")
                                      return hold(100ms) &&
                                             sink.write(content.data() + at, std::min<size_t>(length, 40));
                                    if (at >= cut) {
                                      if (route == "cut-slowly") return false;
                                      while (hold(10ms)) {
                                      }
                                      return false;
                                    }
                                    if (route == "cut-slowly" && !hold(60ms)) return false;
                                    return sink.write(content.data() + at, std::min({cut - at, length, 16 * kKiB}));
                                  });
  }

  std::mutex mutex_;
  std::vector<std::string> ranges_;
};

struct DownloadEdges : ::testing::Test {
  std::string content = patterned(1024 * kKiB, 'a');
  std::string sha = platform::sha256Hex(content);
  UnsteadyServer server{content};
  testing::TempDir temp;
  std::string part = temp.file("a.pak.dvpart");
  updater::Engine engine;
  std::atomic<int64_t> reported{0};
  updater::ByteCallback onBytes = [this](int64_t n) { reported += n; };

  DownloadEdges() {
    engine.HTTPClient = std::make_shared<platform::HttpClient>();
    engine.retryDelayUnit = 1ms;
    engine.stallLimit.window = 1s;
  }
};

// A connection that stops sending, or sends almost nothing, is a failure like a broken one: the
// next attempt resumes it. Before, such a download waited for ever.
TEST_F(DownloadEdges, ASilentOrDribblingBodyIsRetriedAndResumed) {
  for (std::string route : {"/silent-once", "/drip-once"}) {
    SCOPED_TRACE(route);
    server.requests = 0;
    (void)platform::removePath(part);
    const auto started = Clock::now();
    auto result = engine.downloadFileWithRetries(Context(), server.url(route), part, content.size(), onBytes, sha, "");
    ASSERT_TRUE(result) << result.error().message();
    // The stall window is 1 s here; the bound is loose for a loaded machine.
    EXPECT_LT(Clock::now() - started, 8s);
    EXPECT_EQ(server.requests.load(), 2);
    EXPECT_TRUE(server.ranges().back().starts_with("bytes=")) << "the retry resumes";
    EXPECT_EQ(readFile(part), content);
  }
}

// The bytes counted under a high limit must not be divided by a lower one: the download goes on
// at the new rate at once instead of freezing for as long as they took.
TEST_F(DownloadEdges, ALoweredLimitTakesEffectAtOnce) {
  engine.SetSpeedLimitKBps(768);  // fast enough to be well into the file, slow enough to be in it
  auto [context, cancel] = withCancel(Context());
  CancelOnExit stop(cancel);
  auto running = std::async(std::launch::async, [&, context = context] {
    return engine.downloadFileWithRetries(context, server.url("/file"), part, content.size(), onBytes, sha, "");
  });
  for (int i = 0; i < 500 && reported < int64_t(600 * kKiB); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(reported.load(), int64_t(600 * kKiB));
  engine.SetSpeedLimitKBps(100);
  const int64_t atChange = reported;
  const auto changed = Clock::now();
  // Two chunks: the first is reported before its wait in any case.
  while (reported < atChange + int64_t(128 * kKiB) && Clock::now() - changed < 8s) std::this_thread::sleep_for(10ms);
  // At 100 KiB/s the next 128 KiB take about a second; under the old window the wait was a
  // second for every 100 KiB counted before the change.
  EXPECT_LT(Clock::now() - changed, 3s) << "bytes at the change " << atChange;
  cancel();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
}

// The same wrong bytes at the same address would come again on every attempt: after one whole
// download the release is asked whether it still lists them.
TEST_F(DownloadEdges, WrongBytesAtTheRightAddressEndEarly) {
  struct Case {
    std::string name;
    std::function<Result<bool>()> listed;
    int requests;
    std::string error;
  } cases[] = {
      {"the release still lists them", [] { return Result<bool>(true); }, 1, "сообщите в поддержку"},
      {"the release has changed", [] { return Result<bool>(false); }, 1,
       "выпуск игры изменился на сервере во время загрузки: проверьте обновления"},
      {"no answer about the release", [] { return Result<bool>(fail("offline")); }, 2,
       "ошибка проверки SHA-256 для a.pak.dvpart — файл повреждён"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.requests = 0;
    updater::Downloader downloads{engine.HTTPClient.get(), engine.SpeedLimitBps, 1ms};
    std::string asked;
    downloads.stillListed = [&](const Context&, const std::string& digest) {
      asked = digest;
      return c.listed();
    };
    auto result = downloads.fetchWithRetries(Context(), server.url("/bad"), part, content.size(), onBytes, sha, "");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find(c.error), std::string::npos) << result.error().message();
    EXPECT_EQ(server.requests.load(), c.requests);
    EXPECT_EQ(asked, sha);
    EXPECT_FALSE(fs::exists(part));
  }
}

// The pipeline and the launcher against the real update server, or a hand-made manifest whose
// files come from the unsteady server.
class DownloadEdgesRelease : public testing::ReleaseFixture {
 protected:
  std::shared_ptr<std::atomic<int>> fileRequests = std::make_shared<std::atomic<int>>(0);
  // Requests for the content with this digest (shared: the server's threads may outlive a case).
  std::shared_ptr<std::string> watched = std::make_shared<std::string>();
  std::shared_ptr<std::atomic<int>> watchedRequests = std::make_shared<std::atomic<int>>(0);

  void serve() {
    server::ServerOptions options;
    options.onRequest = [count = fileRequests, watched = watched, seen = watchedRequests](const std::string&,
                                                                                          const std::string& route) {
      if (route.starts_with("/files/")) ++*count;
      if (!watched->empty() && route == "/files/" + *watched) ++*seen;
    };
    startServer(options);
  }
  // Replaces the game's source folder with these files (and the game's program).
  void setSource(const std::map<std::string, std::string>& files) {
    fs::remove_all(gameSource());
    writeFile(gameSource() + "/DV Varer.exe", "#!/bin/sh\n");
    for (const auto& [path, data] : files) writeFile(gameSource() + "/" + path, data);
  }
  updater::ReleaseManifest current(updater::Engine& engine) {
    auto manifest = engine.FetchSignedManifest(Context(), origin, "release", "");
    EXPECT_TRUE(manifest) << manifest.error().message();
    return manifest.value_or(updater::ReleaseManifest{});
  }
  // One file served by `from`, in a manifest nobody signed: the pipeline takes it as given.
  static updater::ReleaseManifest handMade(const UnsteadyServer& from, const std::string& route,
                                           const std::string& launchExe = "DV Varer.exe") {
    updater::ReleaseManifest manifest;
    manifest.Product = "dvvarer";
    manifest.Channel = "release";
    manifest.Version = "2.0.0";
    manifest.LaunchExe = launchExe;
    manifest.Files.push_back({"data.bin",
                              static_cast<int64_t>(from.content.size()),
                              platform::sha256Hex(from.content),
                              from.url(route),
                              false,
                              {}});
    return manifest;
  }
  std::string staged(const std::string& path) const { return installDir() + "/.dv_staging/" + path; }
};

TEST_F(DownloadEdgesRelease, ReleasesThatReshapeFolders) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    Files before, players, after;
    bool repair;
    std::string refusal;  // empty: the new release installs
  } cases[] = {
      {"a file becomes a folder", {{"assets.pak", "old"}}, {}, {{"assets.pak/a.bin", "new"}}, false, ""},
      {"a folder becomes a file", {{"data/x.bin", "x"}, {"data/y/z.bin", "z"}}, {}, {{"data", "now a file"}}, true, ""},
      {"a file becomes a deeper folder", {{"a/b", "f"}}, {}, {{"a/b/c/d.bin", "deep"}}, false, ""},
      {"a folder with the player's file becomes a file",
       {{"data/x.bin", "x"}},
       {{"data/player.cfg", "mine"}},
       {{"data", "now a file"}},
       false,
       "data есть файлы, которых нет в игре (data/player.cfg)"},
      {"the player's file where a folder goes",
       {},
       {{"mods", "mine"}},
       {{"mods/pack.bin", "new"}},
       true,
       "mods лежит файл, которого нет в игре"},
  };
  serve();
  auto engine = this->engine();
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++number;
    fs::remove_all(installDir());
    setSource(c.before);
    publish(std::to_string(number) + ".1");
    auto [firstPlan, first] = engine->InstallOrUpdate(Context(), origin, installDir(), "", current(*engine), nullptr);
    ASSERT_TRUE(first) << first.error().message();
    for (const auto& [path, data] : c.players) writeFile(installDir() + "/" + path, data);
    setSource(c.after);
    publish(std::to_string(number) + ".2");
    auto [plan, status] = engine->InstallOrUpdate(Context(), origin, installDir(), "", current(*engine), nullptr,
                                                  c.repair ? updater::Hashing::Everything : updater::Hashing::UseCache);
    if (c.refusal.empty()) {
      ASSERT_TRUE(status) << status.error().message();
      for (const auto& [path, data] : c.after) EXPECT_EQ(readFile(installDir() + "/" + path), data) << path;
      EXPECT_EQ(updater::ReadInstalledState(installDir())->Version, std::to_string(number) + ".2");
      continue;
    }
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message().find(c.refusal), std::string::npos) << status.error().message();
    // Nothing of the player's and nothing of the installed release is gone.
    for (const auto& [path, data] : c.players) EXPECT_EQ(readFile(installDir() + "/" + path), data) << path;
    for (const auto& [path, data] : c.before) EXPECT_EQ(readFile(installDir() + "/" + path), data) << path;
    EXPECT_EQ(updater::ReadInstalledState(installDir())->Version, std::to_string(number) + ".1");
  }
}

// A partial file is tied to the entry it was started for: one of another release's file is not
// resumed against this one (which cost a second whole download and sent the bar back), unless it
// is that release's whole file and a patch starts from it; one of this entry, or one from an
// older launcher without a tag, is resumed.
TEST_F(DownloadEdgesRelease, APartialOfAnotherReleaseIsNotResumed) {
  const std::string oldBytes = patterned(512 * kKiB, 'o');
  std::string newBytes = oldBytes;
  newBytes[1000] ^= 1;
  newBytes[100 * kKiB] ^= 1;
  setSource({{"a.pak", oldBytes}});
  publish("3.0.0");
  fs::copy(gameSource(), temp.file("v3"), fs::copy_options::recursive);
  setSource({{"a.pak", newBytes}});
  publish("4.0.0", "release", false, {temp.file("v3")});
  serve();
  auto engine = this->engine();
  const auto manifest = current(*engine);
  *watched = platform::sha256Hex(newBytes);
  struct Case {
    std::string name, bytes, tag;
    bool counted;  // counted as done from the start of the run
    int wholeDownloads;
  } cases[] = {
      {"another release's partial", oldBytes.substr(0, 200 * kKiB), platform::sha256Hex(oldBytes), false, 1},
      {"another release's whole file, a patch's base", oldBytes, platform::sha256Hex(oldBytes), false, 0},
      {"this entry's partial", newBytes.substr(0, 200 * kKiB), platform::sha256Hex(newBytes), true, 1},
      {"an older launcher's partial", newBytes.substr(0, 200 * kKiB), "", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(installDir());
    *fileRequests = 0;
    *watchedRequests = 0;
    writeFile(staged("a.pak.dvpart"), c.bytes);
    if (!c.tag.empty()) writeFile(staged("a.pak.dvpart.sha256"), c.tag + "\n");
    int64_t firstDone = -1;
    auto [plan, status] =
        engine->InstallOrUpdate(Context(), origin, installDir(), "", manifest, [&](const updater::Progress& p) {
          if (p.State == ProgressState::Downloading && firstDone < 0) firstDone = p.BytesDone;
        });
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(readFile(installDir() + "/a.pak"), newBytes);
    // One request per file to fetch: the game's program and a.pak (or its patch), never a.pak twice.
    EXPECT_EQ(fileRequests->load(), 2);
    EXPECT_EQ(watchedRequests->load(), c.wholeDownloads);
    if (c.counted) {
      EXPECT_GE(firstDone, int64_t(200 * kKiB));
    }
  }
}

// The server's file no longer matches the release, which itself is unchanged: the job ends after
// one whole download (two at most) with an error that says so, instead of six.
TEST_F(DownloadEdgesRelease, ChangedBytesAtTheSameAddressEndAfterOneDownload) {
  const std::string bytes = patterned(512 * kKiB, 'c');
  setSource({{"a.pak", bytes}});
  publish("1.0.0");
  std::string stored = repo() + "/files/" + platform::sha256Hex(bytes);
  std::string changed = bytes;
  changed[1000] ^= 1;
  writeFile(stored, changed);
  serve();
  auto engine = this->engine();
  auto [plan, status] = engine->InstallOrUpdate(Context(), origin, installDir(), "", current(*engine), nullptr);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("ошибка проверки SHA-256 для a.pak.dvpart — файл повреждён"),
            std::string::npos)
      << status.error().message();
  EXPECT_NE(status.error().message().find("сообщите в поддержку"), std::string::npos) << status.error().message();
  // The game's program, then a.pak once.
  EXPECT_LE(fileRequests->load(), 3);
  EXPECT_FALSE(fs::exists(installDir() + "/a.pak"));
}

// While a file waits for a silent server and between attempts, the page is told the wait, with
// no speed and no time left, instead of the last figures frozen.
TEST_F(DownloadEdgesRelease, WaitsAreShownInsteadOfFrozenFigures) {
  UnsteadyServer files(patterned(1024 * kKiB, 's'));
  auto engine = this->engine();
  engine->stallLimit.window = 1500ms;
  std::vector<updater::Progress> reports;
  auto [plan, status] =
      engine->InstallOrUpdate(Context(), files.origin(), installDir(), "", handMade(files, "/silent-once"),
                              [&](updater::Progress p) { reports.push_back(std::move(p)); });
  ASSERT_TRUE(status) << status.error().message();
  auto shown = [&](const std::string& text) {
    return std::ranges::any_of(reports, [&](const updater::Progress& p) {
      return p.State == ProgressState::Downloading && p.Phase.find(text) != std::string::npos && p.SpeedBps == 0 &&
             p.ETASec == 0;
    });
  };
  EXPECT_TRUE(shown("Загрузка (1 / 1): data.bin — нет данных от сервера "));
  EXPECT_TRUE(shown("Загрузка (1 / 1): data.bin — повторная попытка 2 через 1 с"));
}

// A move that fails blames the game only when the game runs; otherwise the system's reason
// stands alone.
TEST_F(DownloadEdgesRelease, AFailedMoveNamesTheGameOnlyWhileItRuns) {
  // Takes the staged file away just before it is renamed into place, as another program might.
  struct Thief : platform::DiskStepObserver {
    bool onStep(platform::DiskStep step, const std::string& path, const std::string& target) override {
      if (step == platform::DiskStep::Rename && target.ends_with("data.bin")) (void)platform::removePath(path);
      return true;
    }
  };
  UnsteadyServer files(patterned(64 * kKiB, 'm'));
  const std::string game = installDir() + "/game.bin";
  struct Case {
    bool gameRuns;
  } cases[] = {{false}
#ifndef _WIN32  // the stand-in game's process is found by its executable through /proc
               ,
               {true}
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gameRuns ? "the game runs" : "no game runs");
    std::optional<testing::ChildProcess> running;
    if (c.gameRuns) {
      fs::create_directories(installDir());
      fs::copy_file(DV_TEST_SLEEPER_PATH, game, fs::copy_options::overwrite_existing);
      running.emplace(game, std::vector<std::string>{}, std::vector<std::string>{});
      auto seen = [&] {
        auto processes = platform::listProcesses();
        return std::ranges::any_of(processes, [&](const auto& p) { return platform::sameFile(p.executable, game); });
      };
      for (int i = 0; i < 500 && !seen(); ++i) std::this_thread::sleep_for(10ms);
    }
    Thief thief;
    platform::setDiskStepObserver(&thief);
    auto engine = this->engine();
    auto [plan, status] = engine->InstallOrUpdate(Context(), files.origin(), installDir(), "",
                                                  handMade(files, "/file", "game.bin"), nullptr);
    platform::setDiskStepObserver(nullptr);
    ASSERT_FALSE(status);
    const std::string& text = status.error().message();
    EXPECT_TRUE(text.starts_with("не удалось обновить data.bin")) << text;
    EXPECT_EQ(text.find("(закройте запущенную игру DV Varer)") != std::string::npos, c.gameRuns) << text;
  }
}

// A job that fails after its downloads began keeps its bytes on the page, but no time left.
TEST_F(DownloadEdgesRelease, AFailedJobShowsNoTimeLeft) {
  UnsteadyServer files(patterned(1024 * kKiB, 'f'));
  auto app = makeApp(files.origin());
  app->engine->retryDelayUnit = 1ms;
  {
    std::lock_guard lock(app->mu);
    access(app).manifest = std::make_shared<const updater::ReleaseManifest>(handMade(files, "/cut-slowly"));
  }
  ASSERT_TRUE(app->startInstallOrRepair(false));
  bool hadTimeLeft = false;
  for (int i = 0; i < 500 && !hadTimeLeft; ++i) {
    hadTimeLeft = progressOf(*app).ETASec > 0;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(hadTimeLeft);
  auto failed = waitForJobOf(*app);
  ASSERT_EQ(failed.State, ProgressState::Error) << failed.Phase;
  EXPECT_GT(failed.BytesDone, 0);
  EXPECT_EQ(failed.ETASec, 0);
  EXPECT_EQ(failed.SpeedBps, 0);
}

// After a restart the bytes a paused download kept count, as they did while it was paused.
TEST_F(DownloadEdgesRelease, AfterARestartTheKeptBytesCount) {
  const std::string bytes = patterned(1024 * kKiB, 'k');
  setSource({{"a.pak", bytes}});
  publish("1.0.0");
  serve();
  writeFile(staged("a.pak.dvpart"), bytes.substr(0, 400 * kKiB));
  writeFile(staged("a.pak.dvpart.sha256"), platform::sha256Hex(bytes) + "\n");
  writeFile(temp.file("data/launcher.json"), R"({"autoUpdateGame":false})");
  auto app = makeApp(origin);
  app->checkAll();
  auto rested = progressOf(*app);
  ASSERT_EQ(rested.State, ProgressState::NotInstalled);
  EXPECT_EQ(rested.BytesDone, int64_t(400 * kKiB));
  EXPECT_GT(rested.Percent, 30);
  const int64_t whole = int64_t(bytes.size()) + 10;  // and the game's program
  EXPECT_EQ(rested.BytesTotal, whole);
  EXPECT_EQ(rested.Phase, "Готово к установке (1.0.0 · 624 КБ)");
}

// A stalled download of the launcher itself fails like a stalled game file, and a pause or a
// cancel stops it at any time; the check it cut short then runs, so the game can be installed.
TEST_F(DownloadEdgesRelease, AStalledSelfUpdateFailsOrIsCancelled) {
  UnsteadyServer files(patterned(1024 * kKiB, 'u'));
  updater::LauncherRelease release{"9.9.9", static_cast<int64_t>(files.content.size()),
                                   platform::sha256Hex(files.content), files.url("/silent"), ""};
  setSource({{"a.pak", "game"}});
  publish("1.0.0");
  serve();
  writeFile(selfExecutable(), "the launcher that runs now");
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "stalled");
    auto app = makeApp(origin);
    app->engine->stallLimit.window = cancelled ? 60s : 1s;
    {
      std::lock_guard lock(app->mu);
      access(app).launcherUpdate = std::make_shared<const updater::LauncherRelease>(release);
      access(app).manifest = nullptr;
    }
    ASSERT_TRUE(app->startSelfUpdate());
    if (cancelled) {
      for (int i = 0; i < 500 && progressOf(*app).BytesDone == 0; ++i) std::this_thread::sleep_for(10ms);
      const auto asked = Clock::now();
      app->cancelDownload();
      for (int i = 0; i < 500 && progressOf(*app).State == ProgressState::SelfUpdating; ++i)
        std::this_thread::sleep_for(10ms);
      EXPECT_LT(Clock::now() - asked, 3s);
      bool manifestLoaded = false;
      for (int i = 0; i < 500 && !manifestLoaded; ++i) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard lock(app->mu);
        manifestLoaded = access(app).manifest != nullptr;
      }
      EXPECT_TRUE(manifestLoaded) << "the check follows the cancel";
      EXPECT_TRUE(app->startInstallOrRepair(false));
      EXPECT_EQ(waitForJobOf(*app).State, ProgressState::Ready);
    } else {
      for (int i = 0; i < 1000 && progressOf(*app).State == ProgressState::SelfUpdating; ++i)
        std::this_thread::sleep_for(10ms);
      auto failed = progressOf(*app);
      EXPECT_EQ(failed.State, ProgressState::Error);
      EXPECT_EQ(failed.Phase, "Ошибка самообновления");
      EXPECT_NE(failed.Error.find("загрузка остановилась"), std::string::npos) << failed.Error;
    }
    EXPECT_FALSE(fs::exists(selfExecutable() + ".new"));
    EXPECT_EQ(readFile(selfExecutable()), "the launcher that runs now");
    EXPECT_EQ(*exitStatus, -1);
  }
}

// A manifest a launcher cannot read is never published: the oldest releases' patches make way
// first, and a manifest still too large is refused with its size and the limit.
TEST_F(DownloadEdgesRelease, PublishKeepsTheManifestReadable) {
  auto publishWith = [&](const std::string& version, size_t limit) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 4; ++i)
      files["data/" + std::to_string(i) + ".pak"] = version + patterned(64 * kKiB, static_cast<char>('p' + i));
    setSource(files);
    auto options = publishOptions(version);
    options.patchReleases = 2;
    options.manifestLimit = limit;
    return release::publish(options);
  };
  ASSERT_TRUE(publishWith("1.0", updater::kManifestBodyLimit));
  ASSERT_TRUE(publishWith("1.1", updater::kManifestBodyLimit));
  auto whole = publishWith("1.2", updater::kManifestBodyLimit);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->patches, 8u);
  EXPECT_EQ(whole->patchesLeftOutForSize, 0u);

  // One byte less than all patches need: those from the oldest release (1.1 here) go.
  auto trimmed = publishWith("1.3", whole->manifestSize - 1);
  ASSERT_TRUE(trimmed) << trimmed.error().message();
  EXPECT_LE(trimmed->manifestSize, whole->manifestSize - 1);
  EXPECT_EQ(trimmed->patchesLeftOutForSize, 4u);
  size_t size = 0;
  auto verified = release::verifyEnvelope(trimmed->manifestPath, publicKey, &size);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(size, trimmed->manifestSize);
  auto manifest = updater::VerifySignedManifest(readFile(trimmed->manifestPath), publicKey);
  ASSERT_TRUE(manifest);
  size_t kept = 0;
  for (const auto& entry : manifest->Files)
    for (const auto& patch : entry.Patches) {
      ++kept;
      EXPECT_EQ(patch.FromSHA256, platform::sha256Hex(readFile(repo() + "/files/" + patch.FromSHA256)));
      const std::string newest = "1.2" + patterned(64 * kKiB, static_cast<char>('p' + (entry.Path[5] - '0')));
      EXPECT_EQ(patch.FromSHA256, platform::sha256Hex(newest)) << entry.Path << ": only the newest release's patches";
    }
  EXPECT_EQ(kept, 4u);

  // Too large even without patches: refused, and the channel keeps its manifest.
  auto refused = publishWith("1.4", 100);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("more than the 100 bytes a launcher reads"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(updater::VerifySignedManifest(readFile(trimmed->manifestPath), publicKey)->Version, "1.3");

  // verify tells an envelope too large for a launcher by its size.
  writeFile(temp.file("big.json"), std::string(updater::kManifestBodyLimit + 1, ' '));
  auto big = release::verifyEnvelope(temp.file("big.json"), publicKey);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find(fmt::format("is {} bytes, more than the {} bytes a launcher reads",
                                                   updater::kManifestBodyLimit + 1, updater::kManifestBodyLimit)),
            std::string::npos)
      << big.error().message();
}

}  // namespace
}  // namespace dv::launcher
