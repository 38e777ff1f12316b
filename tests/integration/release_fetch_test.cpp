/*
 * Drives the engine's manifest and launcher-release fetches over real HTTP against a loopback
 * server and checks what was requested and what came back. A test sets a status and body with
 * answer(), calls the engine, then reads the recorded target and headers. The server handles
 * requests on other threads, so the answer and the recorded request are shared under one mutex.
 * Documents are signed with the fixture's key, whose public half the engine holds, so a body
 * signed by another key must be rejected.
 */
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/signing.h"
#include "updater/engine.h"
#include "updater/verification.h"

namespace dv::updater {
namespace {

using dv::testing::kSampleLauncher;
using dv::testing::kSampleManifest;
using dv::testing::ReleaseKey;

// An update server on 127.0.0.1 whose answers each test sets.
class FakeUpdateServer {
 public:
  FakeUpdateServer() {
    // The pattern matches every GET path, so a wrong route still gets the prepared answer; only a
    // check of lastTarget() catches it. The target is recorded as sent, before percent-decoding,
    // and an absent header is recorded as an empty string.
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mu_);
      lastTarget_ = request.target;
      lastAuthorization_ = request.get_header_value("Authorization");
      lastToken_ = request.get_header_value("X-DV-Token");
      response.status = status_;
      response.set_content(body_, "application/json");
    });
    // Listening starts at bind, so requests queue until the loop below picks them up.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only takes effect once the loop runs; wait for it, bounded.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // stop() makes listen_after_bind() return, which lets join() finish. The join must come before
  // the members go, because the thread uses server_ and destroying a joinable std::thread ends the
  // program.
  ~FakeUpdateServer() {
    server_.stop();
    thread_.join();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string lastTarget() {
    std::lock_guard lock(mu_);
    return lastTarget_;
  }
  std::pair<std::string, std::string> lastAuth() {
    std::lock_guard lock(mu_);
    return {lastAuthorization_, lastToken_};
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards the answer and the recorded request below. port_ needs no lock: it is set before the
  // thread starts and not changed later.
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::string lastTarget_, lastAuthorization_, lastToken_;
};

class ReleaseFetchTest : public ::testing::Test {
 protected:
  ReleaseFetchTest() {
    engine.HTTPClient = std::make_shared<platform::HttpClient>();
    engine.PublicKeyB64 = key.publicKeyB64;
  }
  // A bounded context so a misbehaving request cannot hang the run.
  Context bounded() {
    auto [context, cancel] = withTimeout(Context(), std::chrono::seconds(10));
    // Kept until the fixture is destroyed, since cancelling here would end the context before the
    // caller could use it. Each call starts its own ten seconds.
    cancels.push_back(cancel);
    return context;
  }
  ~ReleaseFetchTest() override {
    for (auto& cancel : cancels) cancel();
  }

  ReleaseKey key = ReleaseKey::generate();
  FakeUpdateServer server;
  Engine engine;
  std::vector<CancelFunc> cancels;
};

TEST_F(ReleaseFetchTest, ManifestComesVerifiedWithTheSession) {
  server.answer(200, key.signedEnvelope("manifest", kSampleManifest));
  auto manifest = engine.FetchSignedManifest(bounded(), server.origin(), "release", "tok-1");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  EXPECT_EQ(manifest->Version, "1.2.0");
  EXPECT_EQ(server.lastTarget(), "/api/v1/manifest/release");
  EXPECT_EQ(server.lastAuth(), std::make_pair(std::string("Bearer tok-1"), std::string("tok-1")));
}

// The slash and the space in "../beta x" become %2F and %20, so a channel name cannot climb to
// another route.
TEST_F(ReleaseFetchTest, ChannelIsOnePathSegmentAndNoTokenMeansNoHeaders) {
  server.answer(200, key.signedEnvelope("manifest", kSampleManifest));
  ASSERT_TRUE(engine.FetchSignedManifest(bounded(), server.origin(), "../beta x", "").has_value());
  EXPECT_EQ(server.lastTarget(), "/api/v1/manifest/..%2Fbeta%20x");
  EXPECT_EQ(server.lastAuth(), std::make_pair(std::string(), std::string()));

  // In query form the whole route, slashes included, is encoded into the r parameter.
  engine.UsePHPQuery = true;
  ASSERT_TRUE(engine.FetchSignedManifest(bounded(), server.origin(), "beta", "").has_value());
  EXPECT_EQ(server.lastTarget(), "/api.php?r=%2Fapi%2Fv1%2Fmanifest%2Fbeta");
}

TEST_F(ReleaseFetchTest, ManifestStatusesAndFailures) {
  // Serves two cases: with status 500 it shows that the status is judged before a valid body, and
  // below it is stretched past the limit. The padding goes before the last character, so a client
  // that cuts the body loses the closing brace.
  const std::string signedManifest = key.signedEnvelope("manifest", kSampleManifest);
  // A valid document followed by white space past the limit: the cut text no longer parses.
  const std::string overLimit =
      signedManifest.substr(0, signedManifest.size() - 1) + std::string(kManifestBodyLimit, ' ') + "}";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string message;  // a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"401", 401, "", "AUTH_REQUIRED"},
      {"403", 403, "{}", "AUTH_REQUIRED"},
      {"500", 500, signedManifest, "сервер вернул статус 500 при запросе манифеста"},
      {"404", 404, "", "сервер вернул статус 404 при запросе манифеста"},
      {"bad signature", 200, ReleaseKey::generate().signedEnvelope("manifest", kSampleManifest),
       "НЕВЕРНАЯ ЦИФРОВАЯ ПОДПИСЬ Ed25519 — обновление отклонено из соображений безопасности"},
      {"body over 4 MiB", 200, overLimit, "ошибка разбора манифеста: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.answer(c.status, c.body);
    auto result = engine.FetchSignedManifest(bounded(), server.origin(), "release", "t");
    ASSERT_FALSE(result.has_value());
    if (c.message.ends_with(": "))
      EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
    else
      EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST_F(ReleaseFetchTest, UnreachableServerIsWrapped) {
  std::string origin;
  {
    // Leaving this block stops the server and frees its port, so the origin names an address where
    // nothing listens any more.
    FakeUpdateServer gone;
    origin = gone.origin();
  }
  auto manifest = engine.FetchSignedManifest(bounded(), origin, "release", "t");
  ASSERT_FALSE(manifest.has_value());
  EXPECT_TRUE(manifest.error().message().starts_with("сервер обновлений недоступен: ")) << manifest.error().message();

  // The launcher route gives the client's error unchanged.
  auto launcher = engine.FetchSignedLauncherUpdate(bounded(), origin);
  ASSERT_FALSE(launcher.has_value());
  EXPECT_FALSE(launcher.error().message().starts_with("сервер обновлений недоступен"));
  EXPECT_FALSE(launcher.error().message().empty());
}

TEST_F(ReleaseFetchTest, LauncherUpdate) {
  const std::string signedRelease = key.signedEnvelope("launcher", kSampleLauncher);
  server.answer(200, signedRelease);
  auto release = engine.FetchSignedLauncherUpdate(bounded(), server.origin());
  ASSERT_TRUE(release.has_value()) << release.error().message();
  EXPECT_EQ(release->Version, "0.9.4.70");
  EXPECT_EQ(server.lastTarget(), "/api/v1/launcher-update");

  // Even 204, a success status, is an error here, and the message carries the number.
  server.answer(204, "");
  EXPECT_EQ(engine.FetchSignedLauncherUpdate(bounded(), server.origin()).error().message(), "launcher-update HTTP 204");
  server.answer(401, "");
  EXPECT_EQ(engine.FetchSignedLauncherUpdate(bounded(), server.origin()).error().message(), "launcher-update HTTP 401");

  // Padded like the over-long manifest, but with line feeds; just the failure is checked, not its
  // wording.
  server.answer(200,
                signedRelease.substr(0, signedRelease.size() - 1) + std::string(kLauncherUpdateBodyLimit, '\n') + "}");
  EXPECT_FALSE(engine.FetchSignedLauncherUpdate(bounded(), server.origin()).has_value());
}

}  // namespace
}  // namespace dv::updater
