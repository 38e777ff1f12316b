// The classic attacks on an updater, played by a hostile server in front of an honest release.
// For each one the launcher must refuse, stay usable (a later honest check works), write
// nothing outside the install folder and leave the installed game as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "core/text.h"
#include "launcher/local_api.h"
#include "platform/crypto.h"
#include "support/app_access.h"
#include "support/release_fixture.h"
#include "support/signing.h"
#include "updater/installed_state.h"

namespace dv::launcher {
namespace {

using updater::ProgressState;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::writeFile;
using Route = std::function<void(const httplib::Request&, httplib::Response&)>;

// Both packs are 262144 bytes long and differ just in their letter, so a size comparison can't
// tell the old file from the new one; the content has to be read or hashed.
const std::string kOldPak(256 * 1024, 'a');
const std::string kNewPak(256 * 1024, 'b');

// An endless chunked body that stops by itself after `cap` bytes, counting what it sent.
Route endlessBody(std::shared_ptr<std::atomic<size_t>> sent, size_t cap = size_t{1} << 30) {
  // Captured by value: the route outlives this call, and the counter is shared with the test,
  // which reads it while the server thread may still be adding to it.
  return [sent, cap](const httplib::Request&, httplib::Response& response) {
    // httplib calls the provider again and again on its server thread; returning false ends the
    // response.
    response.set_chunked_content_provider("application/json", [sent, cap](size_t, httplib::DataSink& sink) {
      // Spaces are legal JSON whitespace, so no single byte of the body gives a parser a syntax
      // error to stop at.
      static const std::string chunk(64 * 1024, ' ');
      // The total runs on across requests that share the counter. With the default cap of 1 GiB
      // that is 16384 chunks of 64 KiB, after which further requests get nothing.
      if (*sent >= cap) return false;
      *sent += chunk.size();
      return sink.write(chunk.data(), chunk.size());
    });
  };
}

// Fixture with version 1.0.0 installed and 2.0.0 published behind a front server whose answers can
// be swapped by route name. A test plants an attack with attack() or serveManifest(), drives the
// app through checkAll() and startInstallOrRepair(), and then verifies the promises with the
// expect helpers.
class HostileServer : public testing::ReleaseFixture {
 protected:
  testing::LoopbackServer front;  // the hostile server the launcher is configured with
  // Guards overrides: tests change the map while httplib's threads look routes up in it.
  std::mutex mutex;
  std::map<std::string, Route> overrides;  // by route; absent: the honest answer
  std::shared_ptr<LauncherApp> app;
  // Read by the manifest route without a lock, so it has to be filled before front starts and left
  // unchanged afterwards.
  std::string honestManifest;
  // Path to size, taken at the end of SetUp as the baseline for later comparisons.
  std::map<std::string, uintmax_t> outsideBefore;

  // The order matters: 1.0.0 has to be installed before the pack is rewritten and 2.0.0 published,
  // otherwise there would be no update for the launcher to find.
  void SetUp() override {
    ReleaseFixture::SetUp();
    writeFile(gameSource() + "/DV Varer.exe", "#!/bin/sh\nexit 0\n");
    // The executable stays the same in both releases; this pack is what changes between them.
    writeFile(gameSource() + "/data/a.pak", kOldPak);
    publish("1.0.0");
    installPublishedGame("1.0.0");
    writeFile(gameSource() + "/data/a.pak", kNewPak);
    publish("2.0.0");
    // Read after the second publish, so it describes 2.0.0.
    honestManifest = readFile(repo() + "/manifests/release.json");

    // Wraps an honest answer so that it can be replaced by name. The lookup happens on each
    // request, so an attack takes effect without restarting the server.
    auto route = [this](const std::string& name, const Route& honest) {
      return [this, name, honest](const httplib::Request& request, httplib::Response& response) {
        // The handler is copied under the lock and called after it is released. An endless or
        // stalled body would otherwise hold the mutex and block attack() and beHonest() until it
        // ended.
        Route chosen = honest;
        {
          std::lock_guard lock(mutex);
          if (auto found = overrides.find(name); found != overrides.end()) chosen = found->second;
        }
        chosen(request, response);
      };
    };
    front.server.Get("/api/v1/health", route("health", [](const httplib::Request&, httplib::Response& response) {
                       response.set_content(R"({"ok":true,"requireAuth":false})", "application/json");
                     }));
    front.server.Get("/api/v1/news", route("news", [](const httplib::Request&, httplib::Response& response) {
                       response.set_content(R"({"updatedAt":"","items":[{"id":"1","title":"Первая"}]})",
                                            "application/json");
                     }));
    // Not wrapped by route(), so tests can't override it; the launcher is told there is no update
    // for itself.
    front.server.Get("/api/v1/launcher-update",
                     [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
    front.server.Get("/api/v1/manifest/release",
                     route("manifest", [this](const httplib::Request&, httplib::Response& response) {
                       response.set_content(honestManifest, "application/json");
                     }));
    // The pattern admits lowercase hex digits alone, and the captured digest is the file's name in
    // the repository.
    front.server.Get(
        R"(/files/([0-9a-f]+))", route("files", [this](const httplib::Request& request, httplib::Response& response) {
          response.set_content(readFile(repo() + "/files/" + request.matches[1].str()), "application/octet-stream");
        }));
    front.server.Get(R"(/news/img/(.*))", route("picture", [](const httplib::Request&, httplib::Response& response) {
                       response.set_content("picture", "image/png");
                     }));
    front.start();

    // Tests rely on checkAll() stopping at UpdateAvailable, so that they can plant an attack
    // before starting the install themselves.
    writeFile(temp.file("data/launcher.json"), R"({"autoUpdateGame":false})");
    app = makeApp(front.origin());
    // Shrinks the unit of the pauses between attempts, so a download that fails on each attempt
    // ends quickly.
    app->engine->retryDelayUnit = 1ms;
    // Taken last, so that whatever the setup itself created counts as already there.
    outsideBefore = outsideInstallFolder();
  }

  // Replaces an earlier attack on the same route. The name has to be one given to route() in
  // SetUp; another name would be stored but not looked up. Requests already running keep the
  // handler they copied.
  void attack(const std::string& route, Route hostile) {
    std::lock_guard lock(mutex);
    overrides[route] = std::move(hostile);
  }
  void serveManifest(const std::string& body) {
    attack("manifest", [body](const httplib::Request&, httplib::Response& response) {
      response.set_content(body, "application/json");
    });
  }
  // Drops the attacks on all routes at once, so a test that wants another round has to plant them
  // again.
  void beHonest() {
    std::lock_guard lock(mutex);
    overrides.clear();
  }

  // Every file below the test's folder, apart from the install folder and the data folder.
  std::map<std::string, uintmax_t> outsideInstallFolder() {
    std::map<std::string, uintmax_t> files;
    std::error_code error;
    // The error_code overloads end the walk on a failure instead of throwing out of the test.
    for (auto it = fs::recursive_directory_iterator(temp.path(), error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
      std::string path = it->path().generic_string();
      // The launcher may write in these two folders. Both sides use generic_string(), so Windows
      // separators don't spoil the prefix comparison.
      if (path.starts_with(fs::path(installDir()).generic_string()) ||
          path.starts_with(fs::path(temp.file("data")).generic_string()))
        continue;
      // Directories are recorded with size 0, so a stray empty folder also makes the maps differ.
      files[path] = it->is_regular_file() ? it->file_size() : 0;
    }
    return files;
  }

  // The three promises after every attack.
  void expectGameIntactAndNothingOutside(const std::string& what) {
    EXPECT_EQ(readFile(installDir() + "/data/a.pak"), kOldPak) << what;
    EXPECT_EQ(readFile(installDir() + "/DV Varer.exe"), "#!/bin/sh\nexit 0\n") << what;
    auto state = updater::ReadInstalledState(installDir());
    // A failed ASSERT leaves this helper but not the calling test; it is here so that the next
    // line doesn't read an empty state.
    ASSERT_TRUE(state) << what;
    EXPECT_EQ(state->Version, "1.0.0") << what;
    EXPECT_EQ(outsideInstallFolder(), outsideBefore) << what;
  }
  void expectHonestCheckWorks(const std::string& what) {
    // Has to come first, since the check below must see the real manifest. Callers that loop lose
    // their attacks here.
    beHonest();
    app->checkAll();
    auto progress = progressOf(*app);
    EXPECT_EQ(progress.State, ProgressState::UpdateAvailable) << what << ": " << progress.Error;
    EXPECT_EQ(progress.AvailableVer, "2.0.0") << what;
  }

  // Any state outside the three working ones ends the wait, so Ready, Paused and Error are all
  // returned for the caller to judge.
  updater::Progress waitForJob() {
    for (int i = 0; i < 1000; ++i) {
      auto progress = progressOf(*app);
      if (progress.State != ProgressState::Verifying && progress.State != ProgressState::Downloading &&
          progress.State != ProgressState::Applying)
        return progress;
      std::this_thread::sleep_for(10ms);
    }
    // After about ten seconds the still-working state is returned, and the caller's state
    // assertion fails instead of the test hanging.
    return progressOf(*app);
  }

  // A manifest signed with the release key, whose files are the honest ones plus `extra`.
  std::string signedManifestWith(const std::vector<updater::FileEntry>& extra) {
    // The envelope carries the manifest as text, so it takes two decodings to reach the file list.
    // After the extra entries are added, the text is written anew and signed again, because the
    // old signature no longer fits it.
    auto envelope = updater::decodeSignedManifest(honestManifest);
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void.
    EXPECT_TRUE(envelope);
    auto manifest = updater::decodeReleaseManifest(envelope->Manifest);
    EXPECT_TRUE(manifest);
    for (const auto& entry : extra) manifest->Files.push_back(entry);
    auto seed = platform::base64Decode(trimSpace(readFile(keyFile())));
    EXPECT_TRUE(seed);
    testing::ReleaseKey key{*seed, publicKey};
    return key.signedEnvelope("manifest", writeJson(updater::toJson(*manifest)));
  }
};

// The cases get further one by one: unparsable text, no signature, an undecodable signature, and
// lastly well-formed signatures that don't match the key or the text.
TEST_F(HostileServer, ManifestsThatAreNotSignedByTheReleaseKeyAreRefused) {
  auto envelope = updater::decodeSignedManifest(honestManifest);
  ASSERT_TRUE(envelope);
  std::string otherText = envelope->Manifest;
  // Both strings are seven characters with their quotes, so the text stays valid JSON of the same
  // length and the signature is what gives the change away.
  otherText.replace(otherText.find("\"2.0.0\""), 7, "\"9.9.9\"");
  const std::string mismatch = "НЕВЕРНАЯ ЦИФРОВАЯ ПОДПИСЬ Ed25519 — обновление отклонено из соображений безопасности";
  struct Case {
    std::string name, body, error;
  } cases[] = {
      {"not JSON at all", "<html>nothing to see</html>", "ошибка разбора манифеста: "},
      {"the bare manifest, no envelope", envelope->Manifest, "манифест не содержит подписи"},
      {"an empty signature", testing::ReleaseKey::envelope("manifest", envelope->Manifest, ""),
       "манифест не содержит подписи"},
      {"a signature that is not base64", testing::ReleaseKey::envelope("manifest", envelope->Manifest, "!!!"),
       "повреждена цифровая подпись манифеста"},
      {"signed with another key", testing::ReleaseKey::generate().signedEnvelope("manifest", envelope->Manifest),
       mismatch},
      {"a valid signature over different text",
       testing::ReleaseKey::envelope("manifest", otherText, envelope->Signature), mismatch},
  };
  for (const auto& c : cases) {
    serveManifest(c.body);
    app->checkAll();
    auto progress = progressOf(*app);
    // The installed game stays playable; the phase and the error line say why.
    EXPECT_EQ(progress.State, ProgressState::Ready) << c.name;
    EXPECT_EQ(progress.Phase, "Ошибка проверки обновлений") << c.name;
    // A prefix comparison, because the first case's message continues with the parser's own
    // detail.
    EXPECT_TRUE(progress.Error.starts_with(c.error)) << c.name << ": " << progress.Error;
    {
      // The inner scope releases the app's mutex before the app is called again below.
      std::lock_guard lock(app->mu);
      EXPECT_FALSE(access(app).manifest) << c.name << ": nothing unverified is held";
    }
    // With no manifest held there is nothing to install from, so the job must not even start.
    EXPECT_FALSE(app->startInstallOrRepair(false)) << c.name;
    expectGameIntactAndNothingOutside(c.name);
    expectHonestCheckWorks(c.name);
    // The honest check just above left the 2.0.0 manifest in the app, which would blur what the
    // next case proves about refused ones.
    std::lock_guard lock(app->mu);
    access(app).manifest.reset();  // the next case starts with no manifest held
  }
}

// A manifest signed with the release key but of the wrong shape: the error line says so in
// Russian, and the decoder's words about fields and types stay in the log.
TEST_F(HostileServer, AManifestOfTheWrongShapeIsShownInRussian) {
  auto seed = platform::base64Decode(trimSpace(readFile(keyFile())));
  ASSERT_TRUE(seed);
  testing::ReleaseKey key{*seed, publicKey};
  // The signature is genuine, so the text passes verification and fails in decoding: version is a
  // number where a string is expected.
  serveManifest(key.signedEnvelope("manifest", R"({"version":5,"files":[]})"));
  ::testing::internal::CaptureStderr();
  app->checkAll();
  std::string log = ::testing::internal::GetCapturedStderr();
  auto progress = progressOf(*app);
  EXPECT_EQ(progress.Phase, "Ошибка проверки обновлений");
  EXPECT_EQ(progress.Error, "ошибка разбора данных манифеста: данные пришли в неверном формате");
  // The field and type names are expected in the captured log, while the error line above has to
  // match exactly and so can't contain them.
  EXPECT_NE(log.find("json: cannot unmarshal number 5 into Go struct field ReleaseManifest.version of type string"),
            std::string::npos)
      << log;
  expectHonestCheckWorks("manifest of the wrong shape");
}

TEST_F(HostileServer, EndlessManifestBodyIsCutAtItsLimitWithinTheCheckDeadline) {
  auto sent = std::make_shared<std::atomic<size_t>>(0);
  attack("manifest", endlessBody(sent));
  auto started = Clock::now();
  app->checkAll();
  auto took = Clock::now() - started;
  auto progress = progressOf(*app);
  EXPECT_EQ(progress.State, ProgressState::Ready);  // the installed game stays playable
  EXPECT_TRUE(progress.Error.starts_with("ошибка разбора манифеста")) << progress.Error;
  EXPECT_LT(took, 13s);
  // 4 MiB were read; what else left the server sat in socket buffers.
  EXPECT_LT(sent->load(), size_t{24} << 20);
  expectGameIntactAndNothingOutside("endless manifest");
  expectHonestCheckWorks("endless manifest");
}

TEST_F(HostileServer, HugeOrEndlessNewsFeedIsCutAndTheNewsHeldStays) {
  // An honest check first, so that there is a news item to lose when the feed turns hostile.
  app->checkAll();
  {
    std::lock_guard lock(app->mu);
    ASSERT_TRUE(access(app).news);
    ASSERT_EQ(access(app).news->size(), 1u);
  }
  auto sent = std::make_shared<std::atomic<size_t>>(0);
  attack("news", endlessBody(sent));
  auto started = Clock::now();
  app->checkAll();
  EXPECT_LT(Clock::now() - started, 13s);
  EXPECT_LT(sent->load(), size_t{24} << 20);
  auto progress = progressOf(*app);
  EXPECT_EQ(progress.State, ProgressState::UpdateAvailable) << "the news does not stop the check";
  std::lock_guard lock(app->mu);
  ASSERT_TRUE(access(app).news);
  // The title from the honest check is still there: the cut feed neither emptied nor replaced the
  // list.
  EXPECT_EQ(access(app).news->at(0).Title, "Первая");
}

TEST_F(HostileServer, HugeNewsPictureIsCutOffByTheProxy) {
  auto sent = std::make_shared<std::atomic<size_t>>(0);
  attack("picture", endlessBody(sent, size_t{256} << 20));
  // The picture is requested as the page would do it, through the launcher's local server, which
  // fetches it from the hostile front.
  LocalServer local(buildHandler(app));
  // Port 0 lets the system pick a free port, which is read back through port() for the client.
  ASSERT_TRUE(local.listen(0));
  local.serveInBackground();
  httplib::Client client("127.0.0.1", local.port());
  client.set_read_timeout(20, 0);
  size_t received = 0;
  auto started = Clock::now();
  // The receiver counts bytes without storing them and returns true to go on, so any cut comes
  // from the proxy and not from this client.
  auto result = client.Get("/api/news-img/huge.png", [&](const char*, size_t length) {
    received += length;
    return true;
  });
  // A bound against a stalled proxy, not a speed goal: a loaded machine under wine is slow.
  EXPECT_LT(Clock::now() - started, 60s);
  // The page gets at most the limit and a broken picture, never the whole stream.
  EXPECT_LE(received, size_t{16} << 20);
  // The lower bound shows that the stream was stopped near the 16 MiB limit; an early failure
  // would also satisfy the upper one.
  EXPECT_GE(received, size_t{15} << 20);
  // A complete success would need all three: a response, status 200 and as many bytes as the
  // server sent.
  EXPECT_FALSE(result && result->status == 200 && received == sent->load());
  local.shutdown(2000ms);
}

// One body has the wrong size and the other the right size with wrong bytes, so the size check and
// the digest check are each reached.
TEST_F(HostileServer, BadFileBodiesNeverReachTheGame) {
  auto sent = std::make_shared<std::atomic<size_t>>(0);
  struct Case {
    std::string name;
    Route files;
    std::string error;
  } cases[] = {
      {"an endless file body", endlessBody(sent), "неверный размер файла a.pak.dvpart (ожидалось 262144, получено "},
      {"bytes that do not match the digest",
       [](const httplib::Request&, httplib::Response& response) {
         // Exactly the 262144 bytes the manifest promises, so the size check passes and SHA-256
         // has to catch it.
         response.set_content(std::string(256 * 1024, 'X'), "application/octet-stream");
       },
       "ошибка проверки SHA-256 для a.pak.dvpart — файл повреждён"},
  };
  for (auto& c : cases) {
    // Run while the server is honest, so the manifest is good and the file bodies alone are bad.
    // It also brings the app back from the Error state of the previous case.
    app->checkAll();
    ASSERT_EQ(progressOf(*app).State, ProgressState::UpdateAvailable) << c.name;
    attack("files", c.files);
    ASSERT_TRUE(app->startInstallOrRepair(false)) << c.name;
    auto failed = waitForJob();
    EXPECT_EQ(failed.State, ProgressState::Error) << c.name;
    EXPECT_EQ(failed.Phase, "Ошибка установки") << c.name;
    EXPECT_TRUE(failed.Error.starts_with(c.error)) << c.name << ": " << failed.Error;
    // Six attempts, each stopped just past the entry's size.
    EXPECT_LT(sent->load(), size_t{256} << 20) << c.name;
    expectGameIntactAndNothingOutside(c.name);
    beHonest();
  }
  // Usable afterwards: the honest update installs.
  app->checkAll();
  ASSERT_TRUE(app->startInstallOrRepair(false));
  auto done = waitForJob();
  EXPECT_EQ(done.State, ProgressState::Ready) << done.Error;
  // Shows that the failed downloads left nothing behind that spoils a later install.
  EXPECT_EQ(readFile(installDir() + "/data/a.pak"), kNewPak);
}

// The signature, size and digest in these entries are in order, which leaves the path as the
// reason to refuse. For example, data/../../escape.bin enters one folder and climbs two, ending
// beside the install folder.
TEST_F(HostileServer, TraversalPathsInACorrectlySignedManifestAreRefused) {
  const std::string payload = "pwned";
  const std::string digest = platform::sha256Hex(payload);
  const char* refused[] = {
      "../escape.bin",
      "data/../../escape.bin",
      "..\\escape.bin",
      "data\\..\\..\\escape.bin",
      "C:\\escape.bin",
      "C:escape.bin",
      "c:/escape.bin",
      "\\\\server\\share\\escape.bin",
      "\\\\?\\C:\\escape.bin",
      "..",
      "data/./../../../escape.bin",
  };
  attack("files", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(payload, "application/octet-stream");
  });
  for (const char* path : refused) {
    serveManifest(
        signedManifestWith({{path, static_cast<int64_t>(payload.size()), digest, "/files/" + digest, false, {}}}));
    app->checkAll();
    // The new version being offered proves that the manifest was accepted, so the refusal below
    // comes from the install step.
    ASSERT_EQ(progressOf(*app).AvailableVer, "2.0.0") << path << ": the signature is good";
    ASSERT_TRUE(app->startInstallOrRepair(false)) << path;
    auto failed = waitForJob();
    EXPECT_EQ(failed.State, ProgressState::Error) << path;
    // Two messages are accepted, since a path may be rejected for its form or for where it leads.
    EXPECT_TRUE(failed.Error.starts_with("небезопасный путь в манифесте: ") ||
                failed.Error.starts_with("выход за пределы папки установки: "))
        << path << ": " << failed.Error;
    EXPECT_FALSE(fs::exists(temp.file("escape.bin"))) << path;
    // The parent of the test's folder lies beyond what outsideInstallFolder() walks, so it needs
    // its own look.
    EXPECT_FALSE(fs::exists(fs::path(temp.path()).parent_path() / "escape.bin")) << path;
    expectGameIntactAndNothingOutside(path);
    expectHonestCheckWorks(path);
  }
}

TEST_F(HostileServer, RootedAndSlashSharePathsStayInsideTheInstallFolder) {
  // A single leading separator is rooted at the install folder, so these land inside it.
  const std::string payload = "inside";
  const std::string digest = platform::sha256Hex(payload);
  // A real location in the test's folder but outside the install folder, so a launcher that took
  // the path literally would leave a file there to be found.
  std::string absolute = temp.file("absolute.bin");
#ifdef _WIN32
  // Rooted but without its drive: with one, the path is absolute on Windows and refused.
  absolute = "/" + fs::path(absolute).relative_path().generic_string();
#endif
  // Unlike the refused paths, these are expected to install: //server/share/x.bin has to end up as
  // server/share/x.bin below the install folder.
  serveManifest(signedManifestWith({
      {absolute, static_cast<int64_t>(payload.size()), digest, "/files/" + digest, false, {}},
      {"//server/share/x.bin", static_cast<int64_t>(payload.size()), digest, "/files/" + digest, false, {}},
  }));
  attack("files", [&](const httplib::Request& request, httplib::Response& response) {
    // The added entries get the payload and other digests their honest file, because the update to
    // 2.0.0 has to complete as a whole.
    if (request.matches[1].str() == digest) return response.set_content(payload, "application/octet-stream");
    response.set_content(readFile(repo() + "/files/" + request.matches[1].str()), "application/octet-stream");
  });
  app->checkAll();
  ASSERT_TRUE(app->startInstallOrRepair(false));
  auto done = waitForJob();
  EXPECT_EQ(done.State, ProgressState::Ready) << done.Error;
  EXPECT_FALSE(fs::exists(temp.file("absolute.bin")));
  // The whole path is repeated below the install folder, with its leading slash serving as the
  // separator.
  EXPECT_EQ(readFile(installDir() + absolute), payload);
  EXPECT_EQ(readFile(installDir() + "/server/share/x.bin"), payload);
  // The game itself is now 2.0.0, so just the outside is compared with the baseline.
  EXPECT_EQ(outsideInstallFolder(), outsideBefore);
}

TEST_F(HostileServer, SlowDripServerStillPausesAndCancelsAtOnce) {
  // Headers, then one byte every 200 ms; and a server that sends headers and then nothing.
  struct Case {
    std::string name;
    Route files;
  } cases[] = {
      {"a slow drip",
       [](const httplib::Request&, httplib::Response& response) {
         // The length is announced as 262144 bytes. At one byte per 200 ms that would take over
         // fourteen hours, so the job can't finish before it is interrupted.
         response.set_content_provider(256 * 1024, "application/octet-stream",
                                       [](size_t, size_t, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(200ms);
                                         return sink.write("b", 1);
                                       });
       }},
      {"a stalled body",
       [](const httplib::Request&, httplib::Response& response) {
         response.set_content_provider(256 * 1024, "application/octet-stream",
                                       [](size_t, size_t, httplib::DataSink& sink) {
                                         // Sends nothing for up to five seconds, but wakes each
                                         // 100 ms to see whether the client has gone, so the
                                         // server thread is soon free again.
                                         for (int i = 0; i < 50 && sink.is_writable(); ++i)
                                           std::this_thread::sleep_for(100ms);
                                         return false;
                                       });
       }},
  };
  for (auto& c : cases) {
    attack("files", c.files);
    // Each body is tried with both commands. The check at the start of each pass brings the app
    // back from the state the last one left it in.
    for (bool pause : {true, false}) {
      app->checkAll();
      ASSERT_TRUE(app->startInstallOrRepair(false)) << c.name;
      // Waits up to a second for the download phase, as the command is meant to arrive during a
      // transfer and not during verification.
      for (int i = 0; i < 100 && progressOf(*app).State != ProgressState::Downloading; ++i)
        std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(300ms);  // well inside a read
      auto asked = Clock::now();
      if (pause)
        app->pauseDownload();
      else
        app->cancelDownload();
      auto rested = waitForJob();
      // One second is less than the stalled body's five, so the launcher has to break off the read
      // and can't just wait for it to end.
      EXPECT_LT(Clock::now() - asked, 1s) << c.name << (pause ? " pause" : " cancel");
      // A pause keeps the job resumable as Paused, while a cancel returns to the playable
      // installed game.
      EXPECT_EQ(rested.State, pause ? ProgressState::Paused : ProgressState::Ready) << c.name;
      expectGameIntactAndNothingOutside(c.name);
    }
    beHonest();
  }
}

TEST_F(HostileServer, RedirectsToOtherHosts) {
  // A second server on its own port, which makes it a different origin from front.
  testing::LoopbackServer other;
  std::mutex seenMutex;
  std::vector<std::string> seenAuth;
  std::atomic<int> otherRequests{0};
  other.server.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    ++otherRequests;
    {
      std::lock_guard lock(seenMutex);
      // The two headers are joined, so the entry is empty exactly when neither carried a value.
      seenAuth.push_back(request.get_header_value("Authorization") + request.get_header_value("X-DV-Token"));
    }
    if (request.path.starts_with("/files/"))
      return response.set_content(readFile(repo() + request.path), "application/octet-stream");
    response.set_content(honestManifest, "application/json");  // even a correctly signed one
  });
  other.start();
  {
    // Gives the app a session to leak; without a token the final loop would prove nothing.
    std::lock_guard lock(app->mu);
    access(app).settings.AuthToken = "session-secret";
  }

  // Manifests come from the configured server only: a redirect elsewhere is not followed.
  attack("manifest", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(other.origin() + "/manifest.json", 302);
  });
  app->checkAll();
  auto progress = progressOf(*app);
  EXPECT_EQ(progress.State, ProgressState::Ready);  // the installed game stays playable
  // The redirect is treated as an ordinary bad status, with the code shown in the message.
  EXPECT_EQ(progress.Error, "сервер вернул статус 302 при запросе манифеста");
  EXPECT_EQ(otherRequests.load(), 0);
  expectGameIntactAndNothingOutside("manifest redirect");

  // Game files may live elsewhere (a mirror), but the session does not travel there.
  beHonest();
  app->checkAll();
  ASSERT_EQ(progressOf(*app).State, ProgressState::UpdateAvailable);
  // The path is kept, so the second server finds the same digest in the repository and serves the
  // genuine file.
  attack("files", [&](const httplib::Request& request, httplib::Response& response) {
    response.set_redirect(other.origin() + request.path, 302);
  });
  ASSERT_TRUE(app->startInstallOrRepair(false));
  auto done = waitForJob();
  EXPECT_EQ(done.State, ProgressState::Ready) << done.Error;
  // Proves that the redirect was followed; with no request recorded the loop below would pass over
  // an empty list.
  EXPECT_GE(otherRequests.load(), 1);
  std::lock_guard lock(seenMutex);
  for (const auto& auth : seenAuth) EXPECT_EQ(auth, "") << "the session reached another origin";
}

}  // namespace
}  // namespace dv::launcher
