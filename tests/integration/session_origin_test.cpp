// The session goes only to the update server's own origin: game files published on another host
// (a CDN; here another loopback port, which is another origin) are fetched without it.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "support/release_fixture.h"
#include "updater/server_link.h"

namespace dv::launcher {
namespace {

TEST(SessionFor, OnlyTheServersOwnOrigin) {
  struct Case {
    const char* origin;
    const char* url;
    bool token;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8790", "http://127.0.0.1:8790/files/ab", true},
      {"http://127.0.0.1:8790/", "HTTP://127.0.0.1:8790/files/ab", true},
      {"http://127.0.0.1:8790", "/files/ab", true},  // a route on the server itself
      {"http://127.0.0.1:8790", "http://127.0.0.1:8791/files/ab", false},
      {"http://127.0.0.1:8790", "https://127.0.0.1:8790/files/ab", false},
      {"https://u.example", "https://cdn.example/files/ab", false},
      {"https://u.example", "https://u.example.cdn.example/files/ab", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updater::sessionFor(c.origin, c.url, "tok"), c.token ? "tok" : "") << c.origin << " " << c.url;
}

class SessionOrigin : public testing::ReleaseFixture {};

TEST_F(SessionOrigin, FilesOnAnotherOriginGetNoToken) {
  // The other host: a plain static server of the repository's files that notes what it was sent.
  std::mutex mutex;
  std::set<std::string> sessionsSeen;
  int served = 0;
  httplib::Server files;
  files.Get("/files/(.*)", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex);
    ++served;
    for (const char* header : {"Authorization", "X-DV-Token"})
      if (request.has_header(header)) sessionsSeen.insert(header);
    response.set_content(testing::readFile(repo() + "/files/" + request.matches[1].str()), "application/octet-stream");
  });
  const int filesPort = files.bind_to_any_port("127.0.0.1");
  ASSERT_GT(filesPort, 0);
  std::thread filesThread([&] { files.listen_after_bind(); });

  testing::writeFile(gameSource() + "/DV Varer.exe", "#!/bin/sh\n");
  testing::writeFile(gameSource() + "/data/a.pak", "first file");
  release::PublishOptions options;
  options.keyFile = keyFile();
  options.repo = repo();
  options.folder = gameSource();
  options.filesURL = "http://127.0.0.1:" + std::to_string(filesPort) + "/files/";
  options.manifest.Product = "dvvarer";
  options.manifest.Channel = "release";
  options.manifest.Version = "1.0.0";
  options.manifest.Build = 1;
  options.manifest.LaunchExe = "DV Varer.exe";
  ASSERT_TRUE(release::publish(options));

  // The manifest needs the session, so the install proves the token still reaches the server.
  testing::writeFile(temp.file("accounts.json"),
                     "{\"users\":[" + server::makeAccountJson("ivan", "secret-pass", "tester", "ЗБТ", 1000) + "]}");
  server::ServerOptions serverOptions;
  serverOptions.accountsFile = temp.file("accounts.json");
  serverOptions.requireAuth = true;
  startServer(serverOptions);
  httplib::Client client(origin);
  auto login = client.Post("/api/v1/auth/login", R"({"username":"ivan","password":"secret-pass"})", "application/json");
  ASSERT_TRUE(login && login->status == 200);
  const std::string token = Json::parse(login->body).value("token", "");

  auto engine = this->engine();
  auto manifest = engine->FetchSignedManifest(Context(), origin, "release", token);
  ASSERT_TRUE(manifest) << manifest.error().message();
  auto [plan, result] = engine->InstallOrUpdate(Context(), origin, installDir(), token, *manifest, {});
  engine.reset();  // closes its kept-alive connections, so the file server stops at once
  files.stop();
  filesThread.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(testing::readFile(installDir() + "/data/a.pak"), "first file");
  std::lock_guard lock(mutex);
  EXPECT_EQ(served, 2);
  EXPECT_TRUE(sessionsSeen.empty()) << *sessionsSeen.begin();
}

}  // namespace
}  // namespace dv::launcher
