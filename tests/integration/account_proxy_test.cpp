#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "launcher/local_api.h"
#include "platform/secret.h"
#include "support/app_access.h"
#include "support/release_fixture.h"

namespace dv::launcher {
namespace {

class AccountProxy : public testing::ReleaseFixture {
 protected:
  std::shared_ptr<LauncherApp> app;
  std::unique_ptr<LocalServer> local;
  std::unique_ptr<httplib::Client> page;

  void openLauncher(const std::string& serverOrigin) {
    app = makeApp(serverOrigin);
    local = std::make_unique<LocalServer>(buildHandler(app));
    ASSERT_TRUE(local->listen(0));
    local->serveInBackground();
    page = std::make_unique<httplib::Client>("127.0.0.1", local->port());
    page->set_read_timeout(20, 0);
  }
  void TearDown() override {
    if (local) local->shutdown(std::chrono::milliseconds(2000));
    ReleaseFixture::TearDown();
  }
  // The server holds the answer to one request of `route` for a while, once armed.
  struct Hold {
    std::string route;
    std::atomic<bool> armed{false};
    std::atomic<bool> reached{false};
    // The server forgets a session this long after being told to, as a busy one may.
    std::atomic<int> logoutDelayMs{0};
    // Manifest requests seen: the mark that a check got past the session questions.
    std::atomic<int> manifests{0};
  };
  std::shared_ptr<Hold> hold = std::make_shared<Hold>();

  void startWithAccount() {
    writeFile(gameSource() + "/DV Varer.exe", "x");
    publish("1.0.0");
    testing::writeFile(temp.file("accounts.json"),
                       "{\"users\":[" + server::makeAccountJson("ivan", "secret-pass", "tester", "ЗБТ", 1000) + "," +
                           server::makeAccountJson("petr", "other-pass", "tester", "ЗБТ", 1000) + "]}");
    server::ServerOptions options;
    options.accountsFile = temp.file("accounts.json");
    options.requireAuth = true;
    options.onRequest = [hold = hold](const std::string&, const std::string& route) {
      if (route.starts_with("/api/v1/manifest/")) ++hold->manifests;
      if (route == "/api/v1/auth/logout") std::this_thread::sleep_for(std::chrono::milliseconds(hold->logoutDelayMs));
      if (route != hold->route || !hold->armed.exchange(false)) return;
      hold->reached = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    };
    startServer(options);
    openLauncher(origin);
  }
  // Signs in and waits for the check the sign-in starts to end: the launcher's status before
  // that check begins is the start-up one, so polling the status alone can end too early.
  void signIn(const std::string& user, const std::string& password) {
    const int before = hold->manifests;
    auto answer = page->Post("/api/auth/login", R"({"username":")" + user + R"(","password":")" + password + R"("})",
                             "application/json");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    waitForCheckAfter(before);
  }
  // Waits (bounded) for a check to ask for the manifest after `before` requests, then for it to end.
  void waitForCheckAfter(int before) {
    for (int i = 0; i < 200 && hold->manifests == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(hold->manifests, before) << "the check after the sign-in asked for no manifest";
    waitForRest();
  }
  // Runs a check whose request of `route` is held, calls `meanwhile` once the server holds it,
  // and returns when the check has ended.
  void checkWhileHeld(const std::string& route, const std::function<void()>& meanwhile) {
    hold->route = route;
    hold->armed = true;
    hold->reached = false;
    std::thread check([this] { app->checkAll(); });
    for (int i = 0; i < 500 && !hold->reached; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(hold->reached) << route;
    meanwhile();
    check.join();
  }
  void waitForRest() {
    for (int i = 0; i < 200 && snapshot()["progress"]["state"] == "checking"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Json savedSettings() { return Json::parse(testing::readFile(temp.file("data/launcher.json"))); }
  Json snapshot() { return Json::parse(page->Get("/api/state")->body); }
  static void writeFile(const std::string& path, const std::string& text) { testing::writeFile(path, text); }
};

TEST_F(AccountProxy, SignInStoresTheTokenProtectedAndChecksWithIt) {
  startWithAccount();
  const int before = hold->manifests;
  auto answer = page->Post("/api/auth/login", R"({"username":"ivan","password":"secret-pass"})", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json; charset=utf-8");
  auto body = Json::parse(answer->body);
  std::string token = body["token"];
  EXPECT_FALSE(token.empty());
  std::string saved = testing::readFile(temp.file("data/launcher.json"));
  EXPECT_EQ(saved.find(token), std::string::npos);
  auto stored = Json::parse(saved);
  EXPECT_EQ(*platform::unprotectSecret(temp.file("data"), stored["authToken"].get<std::string>()), token);
  EXPECT_EQ(stored["authUser"]["username"], "ivan");
  // The check started by the sign-in fetches the manifest with the new session.
  waitForCheckAfter(before);
  auto state = snapshot();
  EXPECT_EQ(state["progress"]["state"], "not_installed");
  EXPECT_TRUE(state["loggedIn"]);
  EXPECT_EQ(state["settings"]["authUser"]["username"], "ivan");
  EXPECT_EQ(page->Get("/api/state")->body.find(token), std::string::npos);
}

TEST_F(AccountProxy, ServerRefusalIsPassedThroughUnchanged) {
  startWithAccount();
  auto answer = page->Post("/api/auth/login", R"({"username":"ivan","password":"wrong"})", "application/json");
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body, "{\"error\":\"Неверный логин или пароль\"}\n");
  EXPECT_FALSE(snapshot()["loggedIn"]);
}

TEST_F(AccountProxy, UnreachableServerAnswers503) {
  openLauncher("http://127.0.0.1:1");
  auto answer = page->Post("/api/auth/login", R"({"username":"a","password":"b"})", "application/json");
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, R"({"error":"Сервер авторизации недоступен"})");
}

TEST_F(AccountProxy, BodiesAndAnswersTheServerChose) {
  testing::LoopbackServer fake;
  std::string lastBody;
  std::string reply = R"({"token":"","user":{"username":"x"}})";
  fake.server.Post("/api/v1/auth/login", [&](const httplib::Request& request, httplib::Response& response) {
    lastBody = request.body;
    response.set_content(reply, "application/json");
  });
  fake.start();
  openLauncher(fake.origin());
  struct Case {
    std::string pageBody, forwarded;
  } cases[] = {
      {"", "null"},
      {"not json", "null"},
      {"[1,2]", "null"},
      {R"({"username":"a","password":"b","n":5})", R"({"password":"b","username":"a"})"},
  };
  for (const auto& c : cases) {
    auto answer = page->Post("/api/auth/login", c.pageBody, "application/json");
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, reply);  // byte for byte, no line feed added
    EXPECT_EQ(lastBody, c.forwarded) << c.pageBody;
  }
  EXPECT_FALSE(snapshot()["loggedIn"]);  // an empty token stores nothing
}

// A server that could not decode the sign-in says so in its decoder's words: the page shows a
// Russian sentence instead, and the log keeps the words. Any other answer goes through as it is.
TEST_F(AccountProxy, ADecodersWordsFromTheServerBecomeARussianSentence) {
  testing::LoopbackServer fake;
  int status = 400;
  std::string reply;
  fake.server.Post("/api/v1/auth/login", [&](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_content(reply, "application/json");
  });
  fake.start();
  openLauncher(fake.origin());
  const std::string decoderWords =
      "json: cannot unmarshal number into Go struct field loginRequest.username of type string";
  const std::string syntaxWords = "invalid character 'x' looking for beginning of value";
  struct Case {
    std::string name;
    int status;
    std::string reply, page, logged;
  } cases[] = {
      {"a type error", 400, R"({"error":")" + decoderWords + R"("})",
       R"({"error":"Сервер авторизации не понял запрос входа"})", decoderWords},
      {"a syntax error, other keys kept", 400, R"({"code":7,"error":")" + syntaxWords + R"("})",
       R"({"code":7,"error":"Сервер авторизации не понял запрос входа"})", syntaxWords},
      {"a Russian refusal", 401, R"({"error":"Неверный логин или пароль"})", R"({"error":"Неверный логин или пароль"})",
       ""},
      {"not JSON", 502, "<html>bad gateway</html>", "<html>bad gateway</html>", ""},
      {"a success is never touched", 200, R"({"error":")" + decoderWords + R"("})",
       R"({"error":")" + decoderWords + R"("})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status = c.status;
    reply = c.reply;
    ::testing::internal::CaptureStderr();
    auto answer = page->Post("/api/auth/login", R"({"username":"a","password":"b"})", "application/json");
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.page);
    if (!c.logged.empty()) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
  EXPECT_FALSE(snapshot()["loggedIn"]);
}

TEST_F(AccountProxy, SignOutIsLocalAtOnceEvenWithoutTheServer) {
  openLauncher("http://127.0.0.1:1");
  {
    std::lock_guard lock(app->mu);
    access(app).settings.AuthToken = "tok";
    access(app).settings.AuthUser = AuthUser{"ivan", "t", "b", ""};
    access(app).manifestSummary = std::make_shared<ManifestSummary>();
  }
  auto answer = page->Post("/api/auth/logout", "{}", "application/json");
  EXPECT_EQ(answer->body, "{\"ok\":true}\n");
  auto state = snapshot();
  EXPECT_FALSE(state["loggedIn"]);
  EXPECT_FALSE(state["settings"].contains("authUser"));
  EXPECT_TRUE(state["manifest"].is_null());
  EXPECT_EQ(testing::readFile(temp.file("data/launcher.json")).find("authToken"), std::string::npos);
}

// A check remembers the session it started with: what it learns with an older session is
// dropped once the user has signed in again or out meanwhile.
TEST_F(AccountProxy, ACheckStartedWithAnExpiredSessionDoesNotUndoANewerSignIn) {
  startWithAccount();
  {
    std::lock_guard lock(app->mu);
    access(app).settings.AuthToken = "expired";
  }
  checkWhileHeld("/api/v1/auth/me", [&] { signIn("petr", "other-pass"); });
  waitForRest();
  auto state = snapshot();
  EXPECT_TRUE(state["loggedIn"]);
  EXPECT_EQ(state["settings"]["authUser"]["username"], "petr");
  Json saved = savedSettings();
  ASSERT_TRUE(saved.contains("authToken"));
  std::lock_guard lock(app->mu);
  EXPECT_EQ(*platform::unprotectSecret(temp.file("data"), saved["authToken"].get<std::string>()),
            access(app).settings.AuthToken);
  EXPECT_NE(access(app).settings.AuthToken, "expired");
}

TEST_F(AccountProxy, ACheckInFlightAtSignOutKeepsNothingOfTheOldSession) {
  startWithAccount();
  hold->logoutDelayMs = 3000;  // the held answers are still made for the old session
  for (const char* route : {"/api/v1/auth/me", "/api/v1/manifest/release"}) {
    SCOPED_TRACE(route);
    signIn("ivan", "secret-pass");
    waitForRest();
    checkWhileHeld(route, [&] { EXPECT_EQ(page->Post("/api/auth/logout", "{}", "application/json")->status, 200); });
    waitForRest();
    auto state = snapshot();
    EXPECT_FALSE(state["loggedIn"]);
    EXPECT_FALSE(state["settings"].contains("authUser"));
    EXPECT_TRUE(state["manifest"].is_null());
    Json saved = savedSettings();
    EXPECT_FALSE(saved.contains("authToken"));
    EXPECT_FALSE(saved.contains("authUser"));
    std::lock_guard lock(app->mu);
    EXPECT_EQ(access(app).manifest, nullptr);
  }
}

// Every accepted who-am-I answer saves the settings, which also repairs a lost settings file.
TEST_F(AccountProxy, AWhoAmIAnswerRewritesALostSettingsFile) {
  startWithAccount();
  signIn("ivan", "secret-pass");
  waitForRest();
  std::filesystem::remove(temp.file("data/launcher.json"));
  app->checkAll();
  ASSERT_TRUE(std::filesystem::exists(temp.file("data/launcher.json")));
  Json saved = savedSettings();
  EXPECT_EQ(saved["authUser"]["username"], "ivan");
  EXPECT_TRUE(saved.contains("authToken"));
}

}  // namespace
}  // namespace dv::launcher
