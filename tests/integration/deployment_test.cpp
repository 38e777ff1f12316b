// The maker's deployment as its files describe it: the real nginx with the configuration in
// tools/dv-update-server/deploy, TLS from a throw-away CA, in front of the real update server,
// all on 127.0.0.1. The launcher installs, signs in, updates and repairs through it.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/crypto.h"
#include "support/portable.h"
#include "support/process.h"
#include "support/release_fixture.h"
#include "support/sockets.h"

namespace dv::launcher {
namespace {

using namespace std::chrono_literals;
using testing::writeFile;
using updater::ProgressState;

// Builds a TLS proxy chain in a temporary folder and drives the launcher through it. SetUp makes
// the certificates, publishes 1.0.0, starts the update server, fills the placeholders of the
// shipped configuration and returns once nginx answers. The test then talks to publicOrigin, never
// to the update server's own origin, while the server's request hook counts what nginx passed on
// to it. TearDown stops nginx before the base fixture, which owns its upstream and its folder.
class Deployment : public testing::ReleaseFixture {
 protected:
  std::unique_ptr<testing::ChildProcess> nginx;
  std::string publicOrigin;
  std::atomic<int> filesFromTheServer{0}, manifestsFromTheServer{0};
  std::string tls() const { return temp.file("tls"); }

  void SetUp() override {
    ReleaseFixture::SetUp();
    // The skip returns from SetUp, but TearDown still runs, so nginx may be null there.
    if (!std::filesystem::exists("/usr/sbin/nginx")) GTEST_SKIP() << "no nginx here (/usr/sbin/nginx)";
    std::filesystem::create_directories(tls());
    std::string script = "cd '" + tls() +
                         "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
                         "-out ca.pem -days 2 -subj '/CN=DV Deploy CA' && openssl req -newkey ec -pkeyopt "
                         "ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr -subj '/CN=127.0.0.1' && "
                         "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && openssl x509 -req -in server.csr -CA "
                         "ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san.ext";
    ASSERT_EQ(std::system(("bash -c \"" + script + "\" >/dev/null 2>&1").c_str()), 0);

    writeFile(gameSource() + "/DV Varer.exe", "#!/bin/sh\n");
    writeFile(gameSource() + "/data/a.pak", std::string(300 * 1024, 'a'));
    writeFile(gameSource() + "/data/b.pak", "b of 1.0.0");
    publish("1.0.0");
    writeFile(temp.file("accounts.json"),
              "{\"users\":[" + server::makeAccountJson("ivan", "secret-pass", "tester", "ЗБТ", 1000) + "]}");
    server::ServerOptions options;
    options.accountsFile = temp.file("accounts.json");
    options.hashIterations = 1000;
    // nginx connects from this address, so it is the peer the server sees for each proxied
    // request.
    options.trustedProxies = {"127.0.0.1"};
    options.onRequest = [this](const std::string&, const std::string& route) {
      if (route.starts_with("/files/")) ++filesFromTheServer;
      if (route.starts_with("/api/v1/manifest/")) ++manifestsFromTheServer;
    };
    startServer(options);

    // The configuration as a maker fills it in.
    const int port = testing::freeLoopbackPort();
    std::ifstream in(DV_SOURCE_DIR "/tools/dv-update-server/deploy/nginx.conf");
    std::string config((std::istreambuf_iterator<char>(in)), {});
    // A file that cannot be opened also reads as an empty string, so this catches a wrong path
    // too.
    ASSERT_FALSE(config.empty());
    const std::string runtime = temp.file("nginx");
    std::filesystem::create_directories(runtime);
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"@LISTEN@", "127.0.0.1:" + std::to_string(port)},
                                                          {"@CERT@", tls() + "/server.pem"},
                                                          {"@KEY@", tls() + "/server.key"},
                                                          {"@REPO@", repo()},
                                                          {"@UPSTREAM@", origin.substr(std::string("http://").size())},
                                                          {"@RUNTIME@", runtime}}) {
      // Replaces every occurrence. The search restarts from the beginning each time, so it ends
      // only as long as no value contains its own placeholder.
      for (size_t at; (at = config.find(name)) != std::string::npos;) config.replace(at, name.size(), value);
    }
    writeFile(runtime + "/nginx.conf", config);
    // As root, nginx's workers would run as "nobody", who may not read the test's folders.
    std::string globals = ::geteuid() == 0 ? "daemon off; user root;" : "daemon off;";
    // With "daemon off" the nginx master stays this very child process, so the signal in TearDown
    // reaches it and its stderr can be shown on failure.
    nginx = std::make_unique<testing::ChildProcess>(
        "/usr/sbin/nginx", std::vector<std::string>{"-c", runtime + "/nginx.conf", "-p", runtime, "-g", globals},
        std::vector<std::string>{});
    publicOrigin = "https://127.0.0.1:" + std::to_string(port);
    // OpenSSL takes its default CA file from this variable. It holds for the whole process, the
    // launcher under test included, so TearDown unsets it.
    testing::setEnv("SSL_CERT_FILE", tls() + "/ca.pem");
    // Up to 200 tries 25 ms apart, about 5 s of waiting. A response with whatever status ends the
    // wait; the certificate is not checked here, as only reachability matters.
    for (int i = 0; i < 200; ++i) {
      httplib::SSLClient probe("127.0.0.1", port);
      probe.enable_server_certificate_verification(false);
      if (probe.Get("/api/v1/health")) return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "nginx did not answer: " << nginx->stderrText();
  }
  void TearDown() override {
    testing::unsetEnv("SSL_CERT_FILE");
    if (nginx) {
      // SIGQUIT asks nginx for a graceful stop, letting open requests finish.
      nginx->signal(SIGQUIT);
      nginx->wait(10s);
    }
    ReleaseFixture::TearDown();
  }
};

TEST_F(Deployment, TheLauncherInstallsSignsInUpdatesAndRepairsThroughNginx) {
  // Written before makeApp so that the launcher starts with it. With automatic updates off, the
  // jobs below are the ones the test starts.
  writeFile(temp.file("data/launcher.json"),
            R"({"autoUpdateGame":false,"desktopShortcut":false,"startShortcut":false})");
  auto app = makeApp(publicOrigin);
  app->checkAll();
  ASSERT_EQ(progressOf(*app).State, ProgressState::NotInstalled) << progressOf(*app).Phase;
  ASSERT_TRUE(app->startInstallOrRepair(false));
  EXPECT_EQ(waitForJobOf(*app).State, ProgressState::Ready);
  EXPECT_EQ(testing::readFile(installDir() + "/data/a.pak"), std::string(300 * 1024, 'a'));

  {
    testing::LocalApi page(app);
    auto wrong = page.post("/api/auth/login", R"({"username":"ivan","password":"wrong-pass"})");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    auto signedIn = page.post("/api/auth/login", R"({"username":"ivan","password":"secret-pass"})");
    ASSERT_TRUE(signedIn);
    EXPECT_EQ(signedIn->status, 200) << signedIn->body;
  }

  // Both texts are 10 bytes long, so the size alone cannot tell the two releases apart.
  writeFile(gameSource() + "/data/b.pak", "b of 1.0.1");
  publish("1.0.1");
  app->checkAll();
  ASSERT_TRUE(app->startInstallOrRepair(false));
  EXPECT_EQ(waitForJobOf(*app).State, ProgressState::Ready);
  EXPECT_EQ(testing::readFile(installDir() + "/data/b.pak"), "b of 1.0.1");

  writeFile(installDir() + "/data/a.pak", "damaged");
  ASSERT_TRUE(app->startInstallOrRepair(true));
  EXPECT_EQ(waitForJobOf(*app).State, ProgressState::Ready);
  EXPECT_EQ(testing::readFile(installDir() + "/data/a.pak"), std::string(300 * 1024, 'a'));

  // The game files came from nginx's own folder, with the cache rules of content-named files;
  // the manifests from the server.
  EXPECT_EQ(filesFromTheServer, 0);
  // One for each checkAll above; fewer would mean that nginx answered one from a cache.
  EXPECT_GE(manifestsFromTheServer, 2);
  // The last colon is the one before the port, as "https:" has one too.
  httplib::SSLClient client("127.0.0.1", std::stoi(publicOrigin.substr(publicOrigin.rfind(':') + 1)));
  client.set_ca_cert_path((tls() + "/ca.pem").c_str());
  auto file = client.Get("/files/" + platform::sha256Hex(std::string(300 * 1024, 'a')));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_FALSE(file->get_header_value("ETag").empty());
  auto manifest = client.Get("/api/v1/manifest/release");
  ASSERT_TRUE(manifest);
  // The manifest's address stays the same from release to release, so a cache has to ask again
  // before it reuses a copy.
  EXPECT_EQ(manifest->get_header_value("Cache-Control"), "no-cache");
}

}  // namespace
}  // namespace dv::launcher
