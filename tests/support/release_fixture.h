// A real release repository and a real update server on 127.0.0.1 for launcher tests:
// a signing key, published game files, and an application wired to that server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/json.h"
#include "launcher/app.h"
#include "launcher/local_api.h"
#include "platform/crypto.h"
#include "release_tool.h"
#include "support/app_access.h"
#include "support/progress_state_print.h"
#include "support/test_support.h"
#include "update_server.h"

namespace dv::testing {

using updater::ProgressState;

// An app's local API on a free loopback port, posted to as the page does.
class LocalApi {
 public:
  explicit LocalApi(std::shared_ptr<launcher::LauncherApp> app) : server_(launcher::buildHandler(std::move(app))) {
    EXPECT_TRUE(server_.listen(0));
    server_.serveInBackground();
  }
  ~LocalApi() { server_.shutdown(std::chrono::milliseconds(2000)); }
  httplib::Result post(const std::string& path, const std::string& body = "{}") {
    httplib::Client client("127.0.0.1", server_.port());
    return client.Post(path, body, "application/json");
  }

 private:
  launcher::LocalServer server_;
};

class ReleaseFixture : public ::testing::Test {
 protected:
  TempDir temp;
  std::string publicKey;
  std::unique_ptr<server::UpdateServer> updateServer;
  std::thread serveThread;
  std::string origin;

  std::string keyFile() const { return temp.file("keys/ed25519.key"); }
  std::string repo() const { return temp.file("repo"); }
  std::string gameSource() const { return temp.file("source"); }
  std::string installDir() const { return temp.file("game"); }
  // The file an app's self-update replaces: never the test program itself.
  std::string selfExecutable() const { return temp.file("self/DV Raro Daruri.exe"); }
  // The status an app's completed self-update ended the process with; -1 while none did.
  // Shared, because the self-update task may outlive the test.
  std::shared_ptr<std::atomic<int>> exitStatus = std::make_shared<std::atomic<int>>(-1);

  void SetUp() override {
    release::KeygenOptions keys;
    keys.outDir = temp.file("keys");
    auto key = release::keygen(keys);
    ASSERT_TRUE(key) << key.error().message();
    publicKey = *key;
  }
  void TearDown() override { stopServer(); }

  // What publishing gameSource() as `version` of the channel takes, for a test to add to.
  release::PublishOptions publishOptions(const std::string& version, const std::string& channel = "release") {
    release::PublishOptions options;
    options.keyFile = keyFile();
    options.repo = repo();
    options.folder = gameSource();
    options.manifest.Product = "dvvarer";
    options.manifest.Studio = "Drevanta Games";
    options.manifest.Channel = channel;
    options.manifest.Version = version;
    options.manifest.Build = 1;
    options.manifest.PublishedAt = "2026-12-01";
    options.manifest.LaunchExe = "DV Varer.exe";
    return options;
  }

  // Publishes the files of gameSource() as `version` of the channel, with binary patches from
  // the earlier releases' folders in `patchFrom`.
  void publish(const std::string& version, const std::string& channel = "release", bool advertiseLauncher = false,
               const std::vector<std::string>& patchFrom = {}) {
    auto options = publishOptions(version, channel);
    options.advertiseLauncher = advertiseLauncher;
    options.patchFromFolders = patchFrom;
    auto result = release::publish(options);
    ASSERT_TRUE(result) << result.error().message();
  }

  void startServer(server::ServerOptions options = {}) {
    options.repository = repo();
    options.quiet = true;
    updateServer = std::make_unique<server::UpdateServer>(options);
    auto port = updateServer->bind("127.0.0.1", 0);
    ASSERT_TRUE(port);
    origin = updateServer->origin();
    serveThread = std::thread([this] { updateServer->serve(); });
    // Wait until it answers, bounded.
    for (int i = 0; i < 200; ++i) {
      httplib::Client probe("127.0.0.1", *port);
      if (!origin.starts_with("http://") || probe.Get("/api/v1/health")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
#ifdef DV_BUILTIN_SERVER
  // The launcher program talks only to the update server built into it, which a test build puts
  // on a loopback port of its own. Other tests (run side by side by ctest) may hold that port for a
  // while: wait for it, bounded. A port that stays taken fails the test, naming the port.
  void serveOnBuiltInPort(server::ServerOptions options = {}) {
    const std::string builtIn = DV_BUILTIN_SERVER;
    const std::string prefix = "http://127.0.0.1:";
    if (!builtIn.starts_with(prefix)) GTEST_SKIP() << "this build's update server is not on loopback: " << builtIn;
    options.repository = repo();
    options.quiet = true;
    updateServer = std::make_unique<server::UpdateServer>(options);
    const int port = std::stoi(builtIn.substr(prefix.size()));
    bool bound = false;
    for (int i = 0; i < 300 && !(bound = updateServer->bind("127.0.0.1", port).has_value()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!bound) FAIL() << "the launcher's built-in update server port 127.0.0.1:" << port << " stayed taken for 60 s";
    origin = updateServer->origin();
    serveThread = std::thread([this] { updateServer->serve(); });
  }
#endif
  void stopServer() {
    if (updateServer) updateServer->stop();
    if (serveThread.joinable()) serveThread.join();
  }

  // An engine that trusts this fixture's key, with short waits between download attempts.
  std::unique_ptr<updater::Engine> engine() const {
    auto made = std::make_unique<updater::Engine>();
    made->HTTPClient = std::make_shared<platform::HttpClient>();
    made->PublicKeyB64 = publicKey;
    made->retryDelayUnit = std::chrono::milliseconds(1);
    return made;
  }
  std::shared_ptr<launcher::LauncherApp> makeApp(const std::string& serverOrigin) {
    launcher::LauncherEnvironment env;
    env.dataDir = temp.file("data");
    env.builtinServer = serverOrigin;
    env.builtinKey = publicKey;
    auto app = launcher::newLauncherApp(installDir(), false, env);
    access(app).selfUpdateExecutable = selfExecutable();
    access(app).exitProcess = [status = exitStatus](int code) { status->store(code); };
    return app;
  }

  // Copies the published game into the install folder, as a finished install leaves it.
  void installPublishedGame(const std::string& version) {
    std::filesystem::copy(gameSource(), installDir(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    writeFile(installDir() + "/.dv_installed.json",
              "{\"product\":\"dvvarer\",\"version\":\"" + version + "\",\"launchExe\":\"DV Varer.exe\"}");
  }

  static updater::Progress progressOf(launcher::LauncherApp& app) {
    std::lock_guard lock(app.mu);
    return access(app).progress;
  }

  // Waits (bounded) until the app's job has ended, after its own last status (the engine's
  // "ready" comes before the job registers the uninstall entry and writes its closing phase).
  static updater::Progress waitForJobOf(launcher::LauncherApp& app) {
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard lock(app.mu);
        if (!access(app).dlCancel) return access(app).progress;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return progressOf(app);
  }

  // The bytes done in the first report of a job just started that is past planning; -1 when
  // none came (bounded wait).
  static int64_t firstBytesDoneOf(launcher::LauncherApp& app) {
    for (int i = 0; i < 600; ++i) {
      auto progress = progressOf(app);
      if (progress.State == ProgressState::Downloading || progress.State == ProgressState::Applying ||
          progress.State == ProgressState::Ready)
        return progress.BytesDone;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }
};

}  // namespace dv::testing
