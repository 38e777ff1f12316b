// The built launcher (with its stand-in window) driven through its local API as the page does,
// against a real update server: install, pause and resume, repair, sign-in, and a manifest
// changed after signing. Runs on Linux and, under wine, on Windows.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"
#include "support/release_fixture.h"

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
    for (int i = 0; i < 4; ++i) writeFile(gameSource() + "/data/" + std::to_string(i) + ".pak", std::string(1 << 20, 'a' + i));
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
  ASSERT_TRUE(waitFor("not_installed")) << state().dump();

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

}  // namespace
}  // namespace dv::launcher
