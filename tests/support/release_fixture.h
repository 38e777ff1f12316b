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
  explicit LocalApi(std::shared_ptr<launcher::LauncherApp> app);
  ~LocalApi();
  httplib::Result post(const std::string& path, const std::string& body = "{}");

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

  void SetUp() override;
  void TearDown() override;

  // What publishing gameSource() as `version` of the channel takes, for a test to add to.
  release::PublishOptions publishOptions(const std::string& version, const std::string& channel = "release");

  // Publishes the files of gameSource() as `version` of the channel, with binary patches from
  // the earlier releases' folders in `patchFrom`.
  void publish(const std::string& version, const std::string& channel = "release", bool advertiseLauncher = false,
               const std::vector<std::string>& patchFrom = {});

  void startServer(server::ServerOptions options = {});
#ifdef DV_BUILTIN_SERVER
  // The launcher program talks only to the update server built into it, which a test build puts
  // on a loopback port of its own (the test program's DV_BUILTIN_SERVER).
  void serveOnBuiltInPort(server::ServerOptions options = {}) { serveOnPortOf(DV_BUILTIN_SERVER, std::move(options)); }
#endif
  // Serves on the loopback port of `builtIn`. Other tests (run side by side by ctest) may hold
  // that port for a while: wait for it, bounded. A port that stays taken fails the test, naming
  // the port.
  void serveOnPortOf(const std::string& builtIn, server::ServerOptions options);
  void stopServer();

  // An engine that trusts this fixture's key, with short waits between download attempts.
  std::unique_ptr<updater::Engine> engine() const;
  std::shared_ptr<launcher::LauncherApp> makeApp(const std::string& serverOrigin);

  // Copies the published game into the install folder, as a finished install leaves it.
  void installPublishedGame(const std::string& version);

  static updater::Progress progressOf(launcher::LauncherApp& app);

  // Waits (bounded) until the app's job has ended, after its own last status (the engine's
  // "ready" comes before the job registers the uninstall entry and writes its closing phase).
  static updater::Progress waitForJobOf(launcher::LauncherApp& app);

  // The bytes done in the first report of a job just started that is past planning; -1 when
  // none came (bounded wait).
  static int64_t firstBytesDoneOf(launcher::LauncherApp& app);
};

}  // namespace dv::testing
