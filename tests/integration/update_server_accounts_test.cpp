// The update server's accounts and sessions in their SQLite file: kept across a restart, ended at
// their expiry, and shared by two server processes that sign players in at the same time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "core/json.h"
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
    explicit Running(ServerOptions options) : server(std::move(options)) {
      auto port = server.bind("127.0.0.1", 0);
      EXPECT_TRUE(port) << (port ? "" : port.error().message());
      thread = std::thread([this] { server.serve(); });
      client = std::make_unique<httplib::Client>("127.0.0.1", port.value_or(0));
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
    return result;
  }
};

std::string signIn(httplib::Client& client, const std::string& password = "secret-pass") {
  auto answer =
      client.Post("/api/v1/auth/login", R"({"username":"ivan","password":")" + password + "\"}", "application/json");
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

#ifdef DV_UPDATE_SERVER_PATH
// Two server processes on one database, each signing in at full speed from several threads:
// every token either of them gave out is known to both.
TEST_F(UpdateServerAccounts, ConcurrentSignInsFromTwoProcessesLoseNothing) {
  std::vector<std::unique_ptr<dv::testing::ChildProcess>> processes;
  std::vector<std::string> origins;
  for (int i = 0; i < 2; ++i) {
    processes.push_back(std::make_unique<dv::testing::ChildProcess>(
        DV_UPDATE_SERVER_PATH,
        std::vector<std::string>{"--repo", temp.file("repo"), "--db", database(), "--accounts",
                                 temp.file("accounts.json"), "--listen", "127.0.0.1:0", "--quiet"},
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
