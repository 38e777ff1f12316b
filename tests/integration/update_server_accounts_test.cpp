// The update server's accounts and sessions in their SQLite file: kept across a restart, ended at
// their expiry, and shared by two server processes that sign players in at the same time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "core/json.h"
#include "support/postgres_cluster.h"
#include "support/process.h"
#include "support/test_support.h"
#include "update_server.h"

namespace dv::server {
namespace {

using namespace std::chrono_literals;

struct UpdateServerAccounts : ::testing::Test {
  dv::testing::TempDir temp;
  std::string database() const { return temp.file("repo.db"); }

  void SetUp() override {
    std::filesystem::create_directories(temp.file("repo"));
    dv::testing::writeFile(temp.file("accounts.json"),
                           "{\"users\":[" + makeAccountJson("ivan", "secret-pass", "tester", "ЗБТ", 1000) + "]}");
  }

  // One server on a free loopback port, serving until the end of the scope.
  struct Running {
    UpdateServer server;
    std::thread thread;
    std::unique_ptr<httplib::Client> client;
    int port = 0;
    explicit Running(ServerOptions options) : server(std::move(options)) {
      auto bound = server.bind("127.0.0.1", 0);
      EXPECT_TRUE(bound) << (bound ? "" : bound.error().message());
      port = bound.value_or(0);
      thread = std::thread([this] { server.serve(); });
      client = std::make_unique<httplib::Client>("127.0.0.1", port);
      client->set_connection_timeout(5s);
      client->set_read_timeout(5s);
    }
    ~Running() {
      server.stop();
      thread.join();
    }
  };

  ServerOptions options(std::atomic<int64_t>& now) {
    ServerOptions result;
    result.repository = temp.file("repo");
    result.database = database();
    result.quiet = true;
    result.sessionLifetimeSeconds = 3600;
    result.clock = [&now] { return now.load(); };
    result.sessionMaxLifetimeSeconds = 3600;
    result.hashIterations = 1000;
    return result;
  }
};

httplib::Result postSignIn(httplib::Client& client, const std::string& user, const std::string& password,
                           const httplib::Headers& headers = {}) {
  return client.Post("/api/v1/auth/login", headers, R"({"username":")" + user + R"(","password":")" + password + "\"}",
                     "application/json");
}

std::string signIn(httplib::Client& client, const std::string& password = "secret-pass") {
  auto answer = postSignIn(client, "ivan", password);
  if (!answer || answer->status != 200) return {};
  return Json::parse(answer->body).value("token", "");
}

int whoAmI(httplib::Client& client, const std::string& token) {
  auto answer = client.Get("/api/v1/auth/me", {{"X-DV-Token", token}});
  return answer ? answer->status : -1;
}

TEST_F(UpdateServerAccounts, ASessionOutlivesARestartButNotItsExpiry) {
  std::atomic<int64_t> now{1'800'000'000};
  std::string token;
  {
    auto first = options(now);
    first.accountsFile = temp.file("accounts.json");
    Running server(first);
    EXPECT_EQ(signIn(*server.client, "wrong-pass"), "");
    token = signIn(*server.client);
    ASSERT_FALSE(token.empty());
  }
  // The file holds the session by its digest only: the token itself signs nobody in from it.
  EXPECT_EQ(dv::testing::readFile(database()).find(token), std::string::npos);

  // Restarted without the accounts file: the account and the session come from the database.
  Running server(options(now));
  now += 3599;
  EXPECT_EQ(whoAmI(*server.client, token), 200);
  EXPECT_FALSE(signIn(*server.client).empty());
  now += 1;
  EXPECT_EQ(whoAmI(*server.client, token), 401);
  // Sign-out ends a session for good.
  std::string second = signIn(*server.client);
  ASSERT_EQ(whoAmI(*server.client, second), 200);
  server.client->Post("/api/v1/auth/logout", {{"X-DV-Token", second}}, "", "application/json");
  EXPECT_EQ(whoAmI(*server.client, second), 401);
}

TEST_F(UpdateServerAccounts, FailedSignInsAreLimitedPerAccountAndPerAddress) {
  std::atomic<int64_t> now{1'800'000'000};
  dv::testing::writeFile(temp.file("accounts.json"),
                         "{\"users\":[" + makeAccountJson("ivan", "secret-pass", "tester", "ЗБТ", 1000) + "," +
                             makeAccountJson("petr", "other-pass", "tester", "ЗБТ", 1000) + "]}");
  auto limited = options(now);
  limited.accountsFile = temp.file("accounts.json");
  limited.signInLimits.perAccount = 3;
  limited.signInLimits.perAddress = 5;
  limited.signInLimits.windowSeconds = 600;
  limited.trustedProxies = {"127.0.0.2"};  // not this client: its X-Forwarded-For is its own word
  Running server(limited);
  auto status = [&](const std::string& user, const std::string& password, const httplib::Headers& headers = {}) {
    auto answer = postSignIn(*server.client, user, password, headers);
    return answer ? answer->status : -1;
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status("ivan", "guess"), 401);
  // The account's failures are used up: even the right password waits, and says for how long.
  auto refused = postSignIn(*server.client, "ivan", "secret-pass");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "600");
  // The address's: two more failures on another account (one of them an unknown name), and a
  // claimed forwarded address changes nothing.
  EXPECT_EQ(status("petr", "guess"), 401);
  EXPECT_EQ(status("nobody", "guess", {{"X-Forwarded-For", "203.0.113.9"}}), 401);
  EXPECT_EQ(status("petr", "other-pass"), 429);
  // A window later everything is forgiven, and a good sign-in clears the account's count.
  now += 600;
  EXPECT_EQ(status("ivan", "secret-pass"), 200);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(status("ivan", "guess"), 401);
  EXPECT_EQ(status("ivan", "secret-pass"), 200);
  EXPECT_EQ(status("ivan", "guess"), 401);
}

TEST_F(UpdateServerAccounts, SessionsRenewOnUseWithinTheirMaximum) {
  std::atomic<int64_t> now{1'800'000'000};
  auto sliding = options(now);
  sliding.accountsFile = temp.file("accounts.json");
  sliding.sessionMaxLifetimeSeconds = 3 * 3600;
  Running server(sliding);
  std::string used = signIn(*server.client), unused = signIn(*server.client);
  for (int64_t at : {3000, 6000, 9500, 10'799}) {
    now = 1'800'000'000 + at;
    EXPECT_EQ(whoAmI(*server.client, used), 200) << at;
  }
  EXPECT_EQ(whoAmI(*server.client, unused), 401);  // an hour without use ends a session
  now = 1'800'000'000 + 3 * 3600;
  EXPECT_EQ(whoAmI(*server.client, used), 401);  // and three hours end it however often it is used
}

// The accounts file is imported when it changed: its accounts are the store's, a changed
// password ends that account's sessions, and one that left the file can no longer sign in.
TEST_F(UpdateServerAccounts, TheStoreFollowsTheAccountsFileWhenItChanges) {
  std::atomic<int64_t> now{1'800'000'000};
  auto writeAccounts = [&](const std::vector<std::string>& users) {
    std::string list;
    for (const auto& user : users) list += (list.empty() ? "" : ",") + user;
    dv::testing::writeFile(temp.file("accounts.json"), "{\"users\":[" + list + "]}");
  };
  const std::string ivan = makeAccountJson("ivan", "secret-pass", "tester", "ЗБТ", 1000);
  const std::string petr = makeAccountJson("petr", "other-pass", "tester", "ЗБТ", 1000);
  writeAccounts({ivan, petr});
  auto withFile = options(now);
  withFile.accountsFile = temp.file("accounts.json");
  std::string ivanToken, petrToken;
  {
    Running server(withFile);
    ivanToken = signIn(*server.client);
    auto answer = postSignIn(*server.client, "petr", "other-pass");
    ASSERT_TRUE(answer && answer->status == 200);
    petrToken = Json::parse(answer->body).value("token", "");
  }
  // An account removed by the maker stays removed while the file is unchanged.
  ASSERT_TRUE(*(*openAccountStore(database(), {}))->removeAccount("petr"));
  {
    Running server(withFile);
    EXPECT_EQ(postSignIn(*server.client, "petr", "other-pass")->status, 401);
  }
  // petr leaves the file and ivan's badge changes: ivan stays signed in, with the new badge.
  Json changed = Json::parse(ivan);
  changed["badge"] = "ОБТ";
  writeAccounts({writeJson(changed)});
  {
    Running server(withFile);
    auto me = server.client->Get("/api/v1/auth/me", {{"X-DV-Token", ivanToken}});
    ASSERT_TRUE(me && me->status == 200);
    EXPECT_EQ(Json::parse(me->body)["user"]["badge"], "ОБТ");
    EXPECT_EQ(postSignIn(*server.client, "petr", "other-pass")->status, 401);
    EXPECT_EQ(whoAmI(*server.client, petrToken), 401);
  }
  // A new password in the file ends ivan's sessions.
  writeAccounts({makeAccountJson("ivan", "new-secret", "tester", "ОБТ", 1000)});
  Running server(withFile);
  EXPECT_EQ(whoAmI(*server.client, ivanToken), 401);
  EXPECT_EQ(signIn(*server.client), "");
  EXPECT_FALSE(signIn(*server.client, "new-secret").empty());
}

// Every store does the same with an import, sessions and removals: memory, SQLite and, where one
// can start, PostgreSQL.
TEST_F(UpdateServerAccounts, EveryStoreKeepsTheSameRules) {
  dv::testing::PostgresCluster cluster;
  std::vector<std::string> stores = {"", database()};
  if (cluster.skipReason().empty())
    stores.push_back(cluster.address());
  else
    std::printf("PostgreSQL left out: %s\n", cluster.skipReason().c_str());
  auto account = [](const std::string& name, const std::string& password) {
    Json entry = Json::parse(makeAccountJson(name, password, "tester", "ЗБТ", 1000));
    return Account{entry["username"], entry["role"], entry["badge"],     entry["createdAt"],
                   entry["salt"],     entry["hash"], entry["iterations"]};
  };
  const Account ivan = account("ivan", "secret-pass"), petr = account("petr", "other-pass");
  for (const auto& path : stores) {
    SCOPED_TRACE(path.empty() ? "memory" : path);
    int64_t now = 1'800'000'000;
    auto opened = openAccountStore(path, [&now] { return now; });
    ASSERT_TRUE(opened) << opened.error().message();
    auto& store = **opened;
    const SessionWindow window{3600, 7200};
    EXPECT_TRUE(store.healthy());
    EXPECT_EQ(store.importAccounts({ivan, petr}, "first"), true);
    EXPECT_EQ(store.importAccounts({ivan, petr}, "first"), false);
    auto token = store.startSession("ivan", window);
    ASSERT_TRUE(token);
    auto petrToken = store.startSession("petr", window);
    now += 3000;
    EXPECT_TRUE(store.sessionAccount(*token, window));  // renewed to 6600
    now += 3000;
    EXPECT_TRUE(store.sessionAccount(*token, window));
    EXPECT_FALSE(store.sessionAccount(*petrToken, window));  // unused for an hour
    // A new password for ivan in the file ends his session; petr leaves the file.
    EXPECT_EQ(store.importAccounts({account("ivan", "new-pass")}, "second"), true);
    EXPECT_FALSE(store.sessionAccount(*token, window));
    EXPECT_FALSE(store.account("petr"));
    auto again = store.startSession("ivan", window);
    EXPECT_EQ(store.endSessions("ivan"), int64_t{1});
    EXPECT_FALSE(store.sessionAccount(*again, window));
    EXPECT_EQ(store.removeAccount("ivan"), true);
    EXPECT_EQ(store.removeAccount("ivan"), false);
    EXPECT_FALSE(store.account("ivan"));
  }
}

TEST(ClientAddress, ForwardedOnlyFromATrustedProxy) {
  struct Case {
    const char* peer;
    const char* forwarded;
    const char* address;
  };
  const std::vector<std::string> proxies = {"127.0.0.1"};
  const Case cases[] = {
      {"127.0.0.1", "198.51.100.7", "198.51.100.7"},
      {"127.0.0.1", "10.0.0.1, 198.51.100.7", "198.51.100.7"},  // the proxy appends the peer it saw
      {"127.0.0.1", "", "127.0.0.1"},
      {"192.0.2.4", "198.51.100.7", "192.0.2.4"},
  };
  for (const auto& c : cases) EXPECT_EQ(clientAddress(c.peer, c.forwarded, proxies), c.address) << c.forwarded;
}

TEST_F(UpdateServerAccounts, AnOldHashIsReplacedAtTheNextGoodSignIn) {
  std::atomic<int64_t> now{1'800'000'000};
  const Account before = [&] {
    auto first = options(now);
    first.accountsFile = temp.file("accounts.json");
    first.hashIterations = 2000;
    Running server(first);
    EXPECT_EQ(signIn(*server.client, "wrong-pass"), "");
    auto store = openAccountStore(database(), {});
    auto account = (*store)->account("ivan");
    EXPECT_EQ(account->iterations, 1000);  // a failed sign-in changes nothing
    EXPECT_FALSE(signIn(*server.client).empty());
    return *account;
  }();
  auto store = openAccountStore(database(), {});
  ASSERT_TRUE(store);
  auto after = (*store)->account("ivan");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->iterations, 2000);
  EXPECT_NE(after->salt, before.salt);
  EXPECT_NE(after->hash, before.hash);
  // The new hash signs the same password in, and only it.
  auto later = options(now);
  later.hashIterations = 2000;
  Running server(later);
  EXPECT_FALSE(signIn(*server.client).empty());
  EXPECT_EQ(signIn(*server.client, "wrong-pass"), "");
}

// The sign-in lane holds one hash at a time and one waiting; more are refused at once, and
// health answers while the hashes run.
TEST_F(UpdateServerAccounts, AFullSignInLaneAnswers503AndOtherRoutesDoNotWait) {
  std::atomic<int64_t> now{1'800'000'000};
  auto slow = options(now);
  slow.accountsFile = temp.file("accounts.json");
  slow.front.login = {1, 1};
  // Unknown names are hashed at the current cost: make that cost long enough to watch.
  slow.hashIterations = 1'000'000;
  Running server(slow);
  std::atomic<int> finished{0}, refusedBusy{0};
  std::string retryAfter;
  std::mutex mutex;
  std::vector<std::thread> signIns;
  for (int i = 0; i < 6; ++i)
    signIns.emplace_back([&, i, port = server.port] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(60s);
      auto answer = postSignIn(client, "nobody" + std::to_string(i), "guess");
      if (answer && answer->status == 503) {
        ++refusedBusy;
        std::lock_guard lock(mutex);
        retryAfter = answer->get_header_value("Retry-After");
      }
      ++finished;
    });
  for (int i = 0; i < 100 && refusedBusy < 4; ++i) std::this_thread::sleep_for(20ms);
  auto health = server.client->Get("/api/v1/health");
  const int finishedAtHealth = finished - refusedBusy;
  for (auto& thread : signIns) thread.join();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(refusedBusy, 4);
  EXPECT_FALSE(retryAfter.empty());
  EXPECT_LT(finishedAtHealth, 2) << "health waited for the hashes";
}

#ifdef DV_UPDATE_SERVER_PATH
// A failed sign-in is logged with its address and name; the password never is.
TEST_F(UpdateServerAccounts, AFailedSignInIsLoggedWithoutThePassword) {
  dv::testing::ChildProcess process(
      DV_UPDATE_SERVER_PATH,
      {"--repo", temp.file("repo"), "--db", database(), "--accounts", temp.file("accounts.json"), "--listen",
       "127.0.0.1:0", "--hash-iterations", "1000"},
      {});
  const std::string origin = process.readLine(10s);
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << process.stderrText();
  httplib::Client client(origin);
  auto answer = postSignIn(client, "ivan", "hunter2-secret");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  std::string token = signIn(client);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(whoAmI(client, token), 200);
  process.signal(SIGTERM);
  EXPECT_EQ(process.wait(10s), 0);
  const std::string log = process.stderrText();
  EXPECT_NE(log.find("sign-in failed: \"ivan\" from 127.0.0.1"), std::string::npos) << log;
  for (const std::string& secret : {std::string("hunter2-secret"), std::string("secret-pass"), token})
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

// The maker's commands on a running server's store: a new password or "end-sessions" signs the
// account out everywhere, a removed account can no longer sign in. Files with hashes are 0600.
TEST_F(UpdateServerAccounts, AdminCommandsEndSessionsAndRemoveAccounts) {
  const std::string tool = DV_UPDATE_SERVER_PATH;
  auto run = [&](const std::string& command, const std::string& input = "") {
    std::string line = (input.empty() ? "" : "echo '" + input + "' | ") + "'" + tool + "' " + command + " --db '" +
                       database() + "' --username ivan --accounts '" + temp.file("accounts.json") +
                       "' --hash-iterations 1000";
    return std::system(line.c_str());
  };
  ASSERT_EQ(std::system(("echo other-pass | '" + tool + "' add-account --username petr --accounts '" +
                         temp.file("accounts.json") + "' --hash-iterations 1000")
                            .c_str()),
            0);
  dv::testing::ChildProcess process(
      DV_UPDATE_SERVER_PATH,
      {"--repo", temp.file("repo"), "--db", database(), "--accounts", temp.file("accounts.json"), "--listen",
       "127.0.0.1:0", "--quiet", "--hash-iterations", "1000"},
      {});
  const std::string origin = process.readLine(10s);
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << process.stderrText();
  for (const auto& file : {database(), temp.file("accounts.json")})
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << file;
  httplib::Client client(origin);
  std::string first = signIn(client), second = signIn(client);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(run("end-sessions"), 0);
  EXPECT_EQ(whoAmI(client, first), 401);
  EXPECT_EQ(whoAmI(client, second), 401);

  std::string before = signIn(client);
  EXPECT_EQ(run("set-password", "changed-pass"), 0);
  EXPECT_EQ(whoAmI(client, before), 401);
  EXPECT_EQ(signIn(client), "");
  EXPECT_FALSE(signIn(client, "changed-pass").empty());
  EXPECT_NE(dv::testing::readFile(temp.file("accounts.json")).find("\"ivan\""), std::string::npos);

  EXPECT_EQ(run("remove-account"), 0);
  EXPECT_EQ(signIn(client, "changed-pass"), "");
  EXPECT_EQ(dv::testing::readFile(temp.file("accounts.json")).find("\"ivan\""), std::string::npos);
  EXPECT_NE(run("remove-account"), 0);  // no such account any more
}

// Two server processes on one PostgreSQL: a session begun on one is known to the other and
// ended there for both; health tells when the store is gone.
TEST_F(UpdateServerAccounts, TwoServersShareOnePostgres) {
  dv::testing::PostgresCluster cluster;
  if (!cluster.skipReason().empty()) GTEST_SKIP() << "no PostgreSQL here: " << cluster.skipReason();
  std::vector<std::unique_ptr<dv::testing::ChildProcess>> processes;
  std::vector<std::unique_ptr<httplib::Client>> clients;
  for (int i = 0; i < 2; ++i) {
    processes.push_back(std::make_unique<dv::testing::ChildProcess>(
        DV_UPDATE_SERVER_PATH,
        std::vector<std::string>{"--repo", temp.file("repo"), "--db", cluster.address(), "--accounts",
                                 temp.file("accounts.json"), "--listen", "127.0.0.1:0", "--quiet", "--hash-iterations",
                                 "1000"},
        std::vector<std::string>{}));
    std::string origin = processes.back()->readLine(20s);
    ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << processes.back()->stderrText();
    clients.push_back(std::make_unique<httplib::Client>(origin));
    clients.back()->set_read_timeout(10s);
  }
  auto& one = *clients[0];
  auto& other = *clients[1];
  std::string token = signIn(one);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(whoAmI(other, token), 200);
  EXPECT_EQ(signIn(other, "wrong-pass"), "");
  other.Post("/api/v1/auth/logout", {{"X-DV-Token", token}}, "", "application/json");
  EXPECT_EQ(whoAmI(one, token), 401);
  EXPECT_EQ(one.Get("/api/v1/health")->status, 200);
  cluster.stop();
  // Health reads what a watcher asks the store once a second.
  int status = 0;
  for (int i = 0; i < 100 && status != 503; ++i) {
    auto health = one.Get("/api/v1/health");
    status = health ? health->status : -1;
    if (status != 503) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 503);
}

// Two server processes on one database, each signing in at full speed from several threads:
// every token either of them gave out is known to both.
TEST_F(UpdateServerAccounts, ConcurrentSignInsFromTwoProcessesLoseNothing) {
  std::vector<std::unique_ptr<dv::testing::ChildProcess>> processes;
  std::vector<std::string> origins;
  for (int i = 0; i < 2; ++i) {
    processes.push_back(std::make_unique<dv::testing::ChildProcess>(
        DV_UPDATE_SERVER_PATH,
        std::vector<std::string>{"--repo", temp.file("repo"), "--db", database(), "--accounts",
                                 temp.file("accounts.json"), "--listen", "127.0.0.1:0", "--quiet", "--hash-iterations",
                                 "1000"},
        std::vector<std::string>{}));
    origins.push_back(processes.back()->readLine(10s));
    ASSERT_TRUE(origins.back().starts_with("http://127.0.0.1:")) << origins.back() << processes.back()->stderrText();
  }
  constexpr int kThreadsPerServer = 4;
  constexpr int kSignInsPerThread = 15;
  std::mutex mutex;
  std::vector<std::string> tokens;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kThreadsPerServer; ++t) {
    threads.emplace_back([&, origin = origins[t % 2]] {
      httplib::Client client(origin);
      client.set_read_timeout(20s);
      for (int i = 0; i < kSignInsPerThread; ++i) {
        std::string token = signIn(client);
        std::lock_guard lock(mutex);
        tokens.push_back(token);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(tokens.size(), size_t{2 * kThreadsPerServer * kSignInsPerThread});
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), ""), 0) << "sign-ins refused";
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), tokens.size());
  int unknown = 0;
  for (const auto& origin : origins) {
    httplib::Client client(origin);
    for (const auto& token : tokens) unknown += whoAmI(client, token) != 200;
  }
  EXPECT_EQ(unknown, 0);
}
#endif

}  // namespace
}  // namespace dv::server
