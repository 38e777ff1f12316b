/*
 * Joins a fresh signing key, a release repository, an update server and a launcher app for one
 * test. SetUp makes the key that engine and makeApp hand on; publish turns gameSource() into a
 * release in repo(), and the server, on a thread of its own, serves that folder until stopServer.
 * The progress helpers poll the app under its mutex, each with a bounded wait.
 */
#include "support/release_fixture.h"

namespace dv::testing {

LocalApi::LocalApi(std::shared_ptr<launcher::LauncherApp> app) : server_(launcher::buildHandler(std::move(app))) {
  // Port 0 lets the system choose; post asks the server for the port it got.
  EXPECT_TRUE(server_.listen(0));
  server_.serveInBackground();
}

LocalApi::~LocalApi() { server_.shutdown(std::chrono::milliseconds(2000)); }

httplib::Result LocalApi::post(const std::string& path, const std::string& body) {
  httplib::Client client("127.0.0.1", server_.port());
  return client.Post(path, body, "application/json");
}

void ReleaseFixture::SetUp() {
  release::KeygenOptions keys;
  keys.outDir = temp.file("keys");
  auto key = release::keygen(keys);
  // A fatal failure in SetUp keeps the test body from running, so no test goes on without a key.
  ASSERT_TRUE(key) << key.error().message();
  publicKey = *key;
}

void ReleaseFixture::TearDown() { stopServer(); }

release::PublishOptions ReleaseFixture::publishOptions(const std::string& version, const std::string& channel) {
  release::PublishOptions options;
  options.keyFile = keyFile();
  options.repo = repo();
  options.folder = gameSource();
  // The product and the program name must match the record that installPublishedGame writes.
  options.manifest.Product = "dvvarer";
  options.manifest.Studio = "Drevanta Games";
  options.manifest.Channel = channel;
  options.manifest.Version = version;
  options.manifest.Build = 1;
  options.manifest.PublishedAt = "2026-12-01";
  options.manifest.LaunchExe = "DV Varer.exe";
  return options;
}

void ReleaseFixture::publish(const std::string& version, const std::string& channel, bool advertiseLauncher,
                             const std::vector<std::string>& patchFrom) {
  auto options = publishOptions(version, channel);
  options.advertiseLauncher = advertiseLauncher;
  options.patchFromFolders = patchFrom;
  auto result = release::publish(options);
  ASSERT_TRUE(result) << result.error().message();
}

void ReleaseFixture::startServer(server::ServerOptions options) {
  // The repository and quiet are set here whatever the caller passed; its other options stay.
  options.repository = repo();
  options.quiet = true;
  updateServer = std::make_unique<server::UpdateServer>(options);
  auto port = updateServer->bind("127.0.0.1", 0);
  ASSERT_TRUE(port);
  // Read after bind, because with port 0 the number is known only then.
  origin = updateServer->origin();
  // serve occupies its thread until stopServer calls stop, so the test goes on beside it.
  serveThread = std::thread([this] { updateServer->serve(); });
  // Wait until it answers, bounded.
  for (int i = 0; i < 200; ++i) {
    httplib::Client probe("127.0.0.1", *port);
    // An origin that is not plain HTTP is not probed, as this client speaks only HTTP. Otherwise
    // up to 200 tries, 10 ms apart.
    if (!origin.starts_with("http://") || probe.Get("/api/v1/health")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ReleaseFixture::serveOnPortOf(const std::string& builtIn, server::ServerOptions options) {
  const std::string prefix = "http://127.0.0.1:";
  // The skip, like FAIL below, returns only from this function. A caller that must not continue
  // has to check IsSkipped() or HasFatalFailure().
  if (!builtIn.starts_with(prefix)) GTEST_SKIP() << "this build's update server is not on loopback: " << builtIn;
  options.repository = repo();
  options.quiet = true;
  updateServer = std::make_unique<server::UpdateServer>(options);
  // stoi stops at the first character that is not a digit, so a path after the port does no harm.
  const int port = std::stoi(builtIn.substr(prefix.size()));
  bool bound = false;
  // The condition binds and ends the loop at the first success; 300 pauses of 200 ms make the 60 s
  // named below.
  for (int i = 0; i < 300 && !(bound = updateServer->bind("127.0.0.1", port).has_value()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (!bound) FAIL() << "the launcher's built-in update server port 127.0.0.1:" << port << " stayed taken for 60 s";
  origin = updateServer->origin();
  serveThread = std::thread([this] { updateServer->serve(); });
}

void ReleaseFixture::stopServer() {
  // stop comes before join, which would otherwise wait for a serve that goes on. Without a server
  // both lines do nothing, so TearDown can call this after any test.
  if (updateServer) updateServer->stop();
  if (serveThread.joinable()) serveThread.join();
}

std::unique_ptr<updater::Engine> ReleaseFixture::engine() const {
  auto made = std::make_unique<updater::Engine>();
  made->HTTPClient = std::make_shared<platform::HttpClient>();
  made->PublicKeyB64 = publicKey;
  made->retryDelayUnit = std::chrono::milliseconds(1);
  return made;
}

std::shared_ptr<launcher::LauncherApp> ReleaseFixture::makeApp(const std::string& serverOrigin) {
  launcher::LauncherEnvironment env;
  env.dataDir = temp.file("data");
  env.builtinServer = serverOrigin;
  env.builtinKey = publicKey;
  auto app = launcher::newLauncherApp(installDir(), false, env);
  access(app).selfUpdateExecutable = selfExecutable();
  // Stores the code instead of ending the test program. The lambda holds its own share of the
  // status and no pointer to the fixture.
  access(app).exitProcess = [status = exitStatus](int code) { status->store(code); };
  return app;
}

void ReleaseFixture::installPublishedGame(const std::string& version) {
  // Files of an earlier install are overwritten, but those the source no longer has stay in place.
  std::filesystem::copy(gameSource(), installDir(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  writeFile(installDir() + "/.dv_installed.json",
            "{\"product\":\"dvvarer\",\"version\":\"" + version + "\",\"launchExe\":\"DV Varer.exe\"}");
}

updater::Progress ReleaseFixture::progressOf(launcher::LauncherApp& app) {
  // The returned copy is made before the lock is released.
  std::lock_guard lock(app.mu);
  return access(app).progress;
}

updater::Progress ReleaseFixture::waitForJobOf(launcher::LauncherApp& app) {
  for (int i = 0; i < 600; ++i) {
    {
      std::lock_guard lock(app.mu);
      // An empty dlCancel counts as no job running, so a call made before the job starts returns
      // at once.
      if (!access(app).dlCancel) return access(app).progress;
    }
    // The lock is released before this pause, so the app can take it between two looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // After about 30 s the current progress is returned as it stands, so the caller has to check its
  // state.
  return progressOf(app);
}

int64_t ReleaseFixture::firstBytesDoneOf(launcher::LauncherApp& app) {
  for (int i = 0; i < 600; ++i) {
    auto progress = progressOf(app);
    // Any other state, a failure included, keeps the loop polling until about 3 s are over and the
    // result is -1.
    if (progress.State == ProgressState::Downloading || progress.State == ProgressState::Applying ||
        progress.State == ProgressState::Ready)
      return progress.BytesDone;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

}  // namespace dv::testing
