// The local API against a hostile web page or local program: rebinding Host headers,
// cross-site requests, malformed bodies, oversized requests and many idle connections.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <thread>

#include "launcher/app.h"
#include "launcher/local_api.h"
#include "support/app_access.h"
#include "support/progress_state_print.h"
#include "support/sockets.h"
#include "support/test_support.h"

namespace dv::launcher {
namespace {

using updater::ProgressState;

using namespace std::chrono_literals;

// A TCP connection to the launcher that says exactly what it is told to.
class RawConnection {
 public:
  // receiveBuffer: a small one keeps the sender waiting when this side does not read.
  explicit RawConnection(int port, int receiveBuffer = 0) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0)
      ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
    testing::setTimeouts(socket_, 5);
    sockaddr_in address = testing::loopbackAddress(port);
    connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { testing::closeSocket(socket_); }
  bool connected() const { return connected_; }
  testing::Socket socket() const { return socket_; }

  bool send(std::string_view text) {
    for (size_t sent = 0; sent < text.size();) {
      auto n = ::send(socket_, text.data() + sent, static_cast<int>(text.size() - sent), testing::kSendFlags);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Everything until the server closes (or 5 s of silence).
  std::string receiveAll(size_t limit = 1 << 20) {
    std::string answer;
    char buffer[4096];
    while (answer.size() < limit) {
      auto n = ::recv(socket_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
    return answer;
  }
  // One answer whose body has a Content-Length, leaving the connection open; empty when none
  // came whole.
  std::string receiveAnswer() {
    std::string answer;
    char buffer[4096];
    for (;;) {
      auto blank = answer.find("\r\n\r\n");
      if (blank != std::string::npos) {
        auto length = answer.find("Content-Length: ");
        size_t body = length == std::string::npos ? 0 : std::strtoul(answer.c_str() + length + 16, nullptr, 10);
        if (answer.size() >= blank + 4 + body) return answer;
      }
      auto n = ::recv(socket_, buffer, sizeof buffer, 0);
      if (n <= 0) return {};
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  // The status of the answer to `request`; 0 when the server closed without one.
  int exchange(std::string_view request) {
    send(request);  // a server that stops reading early may still answer
    std::string answer = receiveAll();
    if (!answer.starts_with("HTTP/1.1 ")) return 0;
    return std::atoi(answer.c_str() + 9);
  }

 private:
  testing::Socket socket_ = testing::kNoSocket;
  bool connected_ = false;
};

struct LocalApiAbuse : ::testing::Test {
  testing::TempDir temp;
  std::shared_ptr<LauncherApp> app;
  std::unique_ptr<LocalServer> server;
  std::unique_ptr<httplib::Client> client;
  std::string host;

  void SetUp() override {
    LauncherEnvironment env;
    env.dataDir = temp.file("data");
    env.builtinServer = "http://127.0.0.1:1";  // nothing listens: the launcher is offline
    app = newLauncherApp(temp.file("game"), false, env);
    server = std::make_unique<LocalServer>(buildHandler(app));
    ASSERT_TRUE(server->listen(0));
    server->serveInBackground();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_read_timeout(5, 0);
    host = "127.0.0.1:" + std::to_string(server->port());
  }
  void TearDown() override { server->shutdown(2000ms); }

  int raw(const std::string& request) { return RawConnection(server->port()).exchange(request); }
  bool stillAnswers() {
    auto response = client->Get("/api/state");
    return response && response->status == 200;
  }
};

TEST_F(LocalApiAbuse, RebindingHostHeadersAreRefusedOnEveryPath) {
  std::string port = std::to_string(server->port());
  const std::string hosts[] = {
      "evil.example:" + port,
      "localhost.evil.example:" + port,
      "127.0.0.1.nip.io:" + port,
      "127.0.0.1",
      "localhost",
      "127.0.0.1:" + port + ".evil.example",
      "127.0.0.1:" + port + "@evil",
      "[::1]:" + port,
      "127.1:" + port,
      "0x7f000001:" + port,
      "localhost.:" + port,
      "",
      " 127.0.0.1:" + port + "x",
  };
  for (const char* path : {"/", "/api/state", "/app.js", "/api/install", "/api/news-img/a.png"}) {
    for (const auto& value : hosts) {
      int status = raw(std::string("GET ") + path + " HTTP/1.1\r\nHost: " + value + "\r\nConnection: close\r\n\r\n");
      EXPECT_TRUE(status == 421 || status == 400) << path << " with Host " << value << ": " << status;
    }
    // No Host at all, and two of them.
    EXPECT_NE(raw(std::string("GET ") + path + " HTTP/1.1\r\nConnection: close\r\n\r\n"), 200) << path;
    EXPECT_NE(raw(std::string("GET ") + path + " HTTP/1.1\r\nHost: evil.example\r\nHost: " + host +
                  "\r\nConnection: close\r\n\r\n"),
              200)
        << path;
  }
  EXPECT_EQ(raw("GET /api/state HTTP/1.1\r\nHost: LocalHost:" + port + "\r\nConnection: close\r\n\r\n"), 200);
}

TEST_F(LocalApiAbuse, CrossSiteRequestsAreRefusedBeforeAnyRouteRuns) {
  std::string port = std::to_string(server->port());
  struct Case {
    std::string name, value;
  } cases[] = {
      {"Origin", "http://127.0.0.1:" + port + ".evil.example"},
      {"Origin", "https://127.0.0.1:" + port},
      {"Origin", "http://127.0.0.1:1"},
      {"Origin", "http://127.0.0.1"},
      {"Origin", "http://localhost:" + port + "/"},
      {"Sec-Fetch-Site", "CROSS-SITE"},
      {"Sec-Fetch-Site", "Same-Site"},
  };
  for (const auto& c : cases) {
    // A cross-site install, settings change or uninstall must not start.
    for (const char* path : {"/api/settings", "/api/install", "/api/uninstall", "/api/quiet-uninstall", "/api/check"}) {
      auto response = client->Post(path, {{c.name, c.value}}, R"({"channel":"beta"})", "application/json");
      ASSERT_TRUE(response) << path;
      EXPECT_EQ(response->status, 403) << path << " " << c.name << ": " << c.value;
    }
  }
  std::lock_guard lock(app->mu);
  EXPECT_EQ(access(app).settings.Channel, "release");
  EXPECT_NE(access(app).progress.State, ProgressState::Verifying);
}

TEST_F(LocalApiAbuse, MalformedBodiesOnEveryRoute) {
  std::string deep(100'000, '[');
  const std::string bodies[] = {
      "{",
      "}",
      std::string("\xff\xfe\x00{", 4),
      "null",
      "[]",
      "\"text\"",
      "1e999999",
      deep,
      R"({"channel":)",
      R"({"a":"\ud800"})",
      std::string(1000, '{'),
      R"({"keepProfile":"yes"})",
  };
  // Each route's answer to a body it cannot read; none may crash or hang the server.
  struct Route {
    const char* path;
    int status;
  } routes[] = {
      {"/api/state", 200},       {"/api/settings", 400},   {"/api/clean-cache", 200}, {"/api/check", 200},
      {"/api/install", 400},     {"/api/repair", 400},     {"/api/pause", 200},       {"/api/cancel", 200},
      {"/api/auth/logout", 200}, {"/api/auth/login", 503}, {"/api/shortcuts", 200},   {"/api/uninstall", 200},
  };
  std::string settingsBefore = testing::readFile(temp.file("data/launcher.json"));
  for (const auto& route : routes) {
    for (const auto& body : bodies) {
      auto response = client->Post(route.path, body, "application/json");
      ASSERT_TRUE(response) << route.path << " " << body.substr(0, 20);
      // For the settings reader, null and unknown keys are an empty change, as the standard
      // reader has it.
      bool emptyChange =
          std::string_view(route.path) == "/api/settings" && (body == "null" || body.starts_with(R"({"keepProfile")"));
      EXPECT_EQ(response->status, emptyChange ? 200 : route.status) << route.path << " " << body.substr(0, 20);
      EXPECT_TRUE(parseJson(response->body)) << route.path;
    }
  }
  EXPECT_EQ(testing::readFile(temp.file("data/launcher.json")), settingsBefore);
  EXPECT_TRUE(stillAnswers());
}

TEST_F(LocalApiAbuse, SettingsWithEveryKeyOfTheWrongTypeChangeNothing) {
  const char* keys[] = {"channel",       "installDir", "speedLimitKBps", "desktopShortcut",
                        "startShortcut", "autoCheck",  "autoUpdateGame"};
  const char* wrongForString[] = {"1", "true", "[]", "{}"};
  const char* wrongForNumber[] = {"\"5\"", "true", "[]", "{}", "1.5", "1e300", "99999999999999999999"};
  const char* wrongForBool[] = {"\"true\"", "1", "[]", "{}"};
  std::string fileBefore = testing::readFile(temp.file("data/launcher.json"));
  LauncherSettings before;
  {
    std::lock_guard lock(app->mu);
    before = access(app).settings;
  }
  auto expectUnchanged = [&](const std::string& body) {
    auto response = client->Post("/api/settings", body, "application/json");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400) << body;
    EXPECT_EQ(response->body, "{\"error\":\"некорректные настройки\"}\n") << body;
    EXPECT_EQ(testing::readFile(temp.file("data/launcher.json")), fileBefore) << body;
    std::lock_guard lock(app->mu);
    EXPECT_EQ(settingsToJson(access(app).settings, ""), settingsToJson(before, "")) << body;
    EXPECT_EQ(app->engine->SpeedLimitBps.load(), 0) << body;
  };
  std::string all = "{";
  for (const char* key : keys) {
    std::string_view name = key;
    auto wrong = name == "speedLimitKBps"                      ? std::span<const char* const>(wrongForNumber)
                 : (name == "channel" || name == "installDir") ? std::span<const char* const>(wrongForString)
                                                               : std::span<const char* const>(wrongForBool);
    // Alone, and next to a good change that must not be applied either.
    for (const char* value : wrong) {
      expectUnchanged("{\"" + std::string(key) + "\":" + value + "}");
      expectUnchanged("{\"speedLimitKBps\":77,\"channel\":\"beta\",\"" + std::string(key) + "\":" + value + "}");
    }
    if (all.size() > 1) all += ",";
    all += "\"" + std::string(key) + "\":" + wrong[0];
  }
  expectUnchanged(all + "}");
}

TEST_F(LocalApiAbuse, OversizedRequestsAreRefusedAndTheServerGoesOn) {
  std::string longPath = "/api/state?" + std::string(100'000, 'a');
  EXPECT_NE(raw("GET " + longPath + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"), 200);
  std::string longHeader = "X-Junk: " + std::string(1 << 20, 'b') + "\r\n";
  EXPECT_NE(raw("GET /api/state HTTP/1.1\r\nHost: " + host + "\r\n" + longHeader + "Connection: close\r\n\r\n"), 200);
  std::string manyHeaders;
  for (int i = 0; i < 5000; ++i) manyHeaders += "X-H" + std::to_string(i) + ": x\r\n";
  // Many small headers are within what the server library accepts; it must simply go on.
  EXPECT_EQ(raw("GET /api/state HTTP/1.1\r\nHost: " + host + "\r\n" + manyHeaders + "Connection: close\r\n\r\n"), 200);
  // A body over 1 MiB, announced or chunked.
  std::string big(2 << 20, ' ');
  EXPECT_EQ(client->Post("/api/settings", big, "application/json")->status, 413);
  EXPECT_NE(raw("POST /api/settings HTTP/1.1\r\nHost: " + host +
                "\r\nContent-Length: 999999999999\r\n"
                "Connection: close\r\n\r\n{}"),
            200);
  EXPECT_TRUE(stillAnswers());
}

// Resident memory of this process in KiB.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

TEST_F(LocalApiAbuse, TwoHundredIdleConnectionsDoNotStopThePolling) {
  long before = residentKiB();
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 200; ++i) {
    // A connection the listen queue has no room for is dropped, and its client retries a
    // second later.
    auto started = Clock::now();
    idle.push_back(std::make_unique<RawConnection>(server->port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
    EXPECT_LT(Clock::now() - started, 1s) << i;
    // Half say nothing; half start a request and never finish it.
    if (i % 2) idle.back()->send("GET /api/state HTTP/1.1\r\nHost: " + host + "\r\n");
  }
  // The page polls every 350 ms for about three seconds; every poll is answered quickly.
  httplib::Client page("127.0.0.1", server->port());
  page.set_read_timeout(2, 0);
  for (int poll = 0; poll < 9; ++poll) {
    auto started = Clock::now();
    auto response = page.Get("/api/state");
    ASSERT_TRUE(response) << poll;
    EXPECT_EQ(response->status, 200);
    EXPECT_LT(Clock::now() - started, 1s) << poll;
    std::this_thread::sleep_for(350ms);
  }
  long grown = residentKiB() - before;
  EXPECT_LT(grown, 200 * 1024) << "KiB for 200 idle connections";
  idle.clear();
  EXPECT_TRUE(stillAnswers());
}

// Connections the page keeps open between its polls: each has had one answer and waits for its
// next request.
std::vector<std::unique_ptr<RawConnection>> idleKeepAliveConnections(int port, int count) {
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < count; ++i) {
    auto connection = std::make_unique<RawConnection>(port);
    if (!connection->connected()) return {};
    connection->send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    if (!connection->receiveAnswer().starts_with("HTTP/1.1 200")) return {};
    connections.push_back(std::move(connection));
  }
  return connections;
}

// The server's stop reaches connections that wait for their next request at once, rather than
// when they next look for it.
TEST_F(LocalApiAbuse, ShutdownEndsIdleKeepAliveConnectionsAtOnce) {
  auto idle = idleKeepAliveConnections(server->port(), 6);
  ASSERT_EQ(idle.size(), 6u);
  auto started = Clock::now();
  server->shutdown(2000ms);
  // Idle connections that never learned of the stop would hold it for the whole grace.
  EXPECT_LT(Clock::now() - started, 1500ms) << "the shutdown waited for idle connections";
  for (auto& connection : idle) EXPECT_EQ(connection->receiveAll(), "") << "a connection was left open";
}

#ifndef _WIN32  // counts the threads' context switches through /proc
long contextSwitches() {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.find("ctxt_switches:") != std::string::npos) total += std::atol(line.c_str() + line.find(':') + 1);
  }
  return total;
}

// A connection waiting for the page's next request sleeps in the system until data or the
// server's stop arrive: a launcher at rest is not woken several times a second per connection.
TEST_F(LocalApiAbuse, IdleKeepAliveConnectionsDoNotWakeTheServer) {
  auto idle = idleKeepAliveConnections(server->port(), 6);
  ASSERT_EQ(idle.size(), 6u);
  std::this_thread::sleep_for(200ms);
  long before = contextSwitches();
  std::this_thread::sleep_for(2s);
  long woken = contextSwitches() - before;
  // Six connections that looked for the stop five times a second would make about sixty.
  EXPECT_LT(woken, 12) << "context switches in 2 s with six idle connections";
  for (auto& connection : idle) {
    connection->send("GET /api/state HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_TRUE(connection->receiveAnswer().starts_with("HTTP/1.1 200")) << "an idle connection no longer answers";
  }
}
#endif

// The answer's body (after the blank line) and the time the exchange took.
struct Exchange {
  int status = 0;
  std::string body;
  std::chrono::steady_clock::duration took{};
};
Exchange exchangeOnce(int port, const std::string& request) {
  RawConnection connection(port);
  auto started = std::chrono::steady_clock::now();
  connection.send(request);
  std::string answer = connection.receiveAll();
  Exchange result;
  result.took = std::chrono::steady_clock::now() - started;
  if (answer.starts_with("HTTP/1.1 ")) result.status = std::atoi(answer.c_str() + 9);
  if (auto blank = answer.find("\r\n\r\n"); blank != std::string::npos) result.body = answer.substr(blank + 4);
  return result;
}

// Routes match on the path alone: every method reaches them at once, and a request with
// neither Content-Length nor chunked encoding has an empty body.
TEST_F(LocalApiAbuse, EveryMethodReachesTheRoutesAtOnce) {
  struct Case {
    std::string method, path, body;  // body: sent with Content-Length; "-" sends no body headers
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "/api/check", "-", 200, "{\"ok\":true}\n"},
      {"PUT", "/api/pause", "-", 200, "{\"ok\":true}\n"},
      {"DELETE", "/api/cancel", "-", 200, "{\"ok\":true}\n"},
      {"PATCH", "/api/check", "-", 200, "{\"ok\":true}\n"},
      {"TRACE", "/api/check", "-", 200, "{\"ok\":true}\n"},
      {"PROPFIND", "/api/check", "-", 200, "{\"ok\":true}\n"},
      {"MKCOL", "/api/install", "-", 400, ""},
      {"POST", "/api/settings", "-", 400, "{\"error\":\"некорректные настройки\"}\n"},
      {"PROPFIND", "/api/settings", R"({"speedLimitKBps":77})", 200, "{\"ok\":true}\n"},
      {"TRACE", "/api/state", "{}", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    std::string request = c.method + " " + c.path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    if (c.body != "-") request += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    request += "\r\n";
    if (c.body != "-") request += c.body;
    auto answer = exchangeOnce(server->port(), request);
    EXPECT_EQ(answer.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer);
    }
    EXPECT_LT(answer.took, 2s);
  }
  std::lock_guard lock(app->mu);
  EXPECT_EQ(access(app).settings.SpeedLimitKBps, 77);
}

// The only time limit is the one on the request's headers: a page that keeps its connection
// idle, a body that trickles in, and a reader that takes its time are all served.
TEST_F(LocalApiAbuse, OnlyTheHeadersHaveATimeLimit) {
  constexpr auto kPause = 11s;  // longer than the header limit
  // A picture larger than what the socket buffers hold, so its writer has to wait for the reader;
  // the reader pauses for less than the picture request's own 8 s deadline.
  const std::string picture(6 << 20, 'p');
  constexpr auto kReaderPause = 6500ms;
  testing::LoopbackServer upstream;
  upstream.server.Get(
      ".*", [&](const httplib::Request&, httplib::Response& response) { response.set_content(picture, "image/png"); });
  upstream.start();
  {
    std::lock_guard lock(app->mu);
    access(app).settings.ServerURL = upstream.origin();
  }
  std::string idleAnswer, dripAnswer, headerAnswer, slowReaderAnswer;
  std::thread slowReader([&] {
    RawConnection connection(server->port(), 4096);
    connection.send("GET /api/news-img/big.png HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(kReaderPause);
    slowReaderAnswer = connection.receiveAll(16 << 20);
  });
  std::thread idle([&] {
    RawConnection connection(server->port());
    connection.send("GET /api/state HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    char buffer[65536];
    ::recv(connection.socket(), buffer, sizeof buffer, 0);  // the first answer
    std::this_thread::sleep_for(kPause);
    connection.send("POST /api/check HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    idleAnswer = connection.receiveAll();
  });
  std::thread drip([&] {
    RawConnection connection(server->port());
    std::string body = R"({"speedLimitKBps":55})";
    connection.send("POST /api/settings HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5));
    std::this_thread::sleep_for(kPause);
    connection.send(body.substr(5));
    dripAnswer = connection.receiveAll();
  });
  std::thread slowHeaders([&] {
    RawConnection connection(server->port());
    connection.send("GET /api/state HTTP/1.1\r\nHost: ");
    std::this_thread::sleep_for(kPause);
    connection.send(host + "\r\nConnection: close\r\n\r\n");
    headerAnswer = connection.receiveAll();
  });
  idle.join();
  drip.join();
  slowHeaders.join();
  slowReader.join();
  auto pictureAt = slowReaderAnswer.find("\r\n\r\n");
  EXPECT_TRUE(slowReaderAnswer.starts_with("HTTP/1.1 200")) << slowReaderAnswer.substr(0, 200);
  EXPECT_NE(pictureAt, std::string::npos);
  if (pictureAt != std::string::npos) {
    // The chunked body holds the whole picture (its chunk headers aside).
    EXPECT_GE(slowReaderAnswer.size() - pictureAt - 4, picture.size());
    EXPECT_TRUE(slowReaderAnswer.ends_with("0\r\n\r\n"));
  }
  // The rest of the first answer, then the second one on the same connection.
  EXPECT_NE(idleAnswer.find("{\"ok\":true}\n"), std::string::npos) << idleAnswer;
  EXPECT_TRUE(dripAnswer.starts_with("HTTP/1.1 200")) << dripAnswer;
  EXPECT_FALSE(headerAnswer.starts_with("HTTP/1.1 200")) << "headers that took longer than their limit were served";
  std::lock_guard lock(app->mu);
  EXPECT_EQ(access(app).settings.SpeedLimitKBps, 55);
}

#ifndef _WIN32  // finds the listening socket through /proc
// When serving fails for any reason other than the shutdown, the log says why.
TEST_F(LocalApiAbuse, AFailedServeLoopIsLoggedWithItsCause) {
  int listening = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int accepting = 0;
    socklen_t size = sizeof accepting;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == server->port() &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && accepting)
      listening = fd;
  }
  ASSERT_GE(listening, 0);
  ::testing::internal::CaptureStderr();
  ::shutdown(listening, SHUT_RDWR);  // the accept loop fails from now on
  std::this_thread::sleep_for(500ms);
  std::string log = ::testing::internal::GetCapturedStderr();
  auto at = log.find(" http err: ");
  ASSERT_NE(at, std::string::npos) << log;
  std::string cause = log.substr(at + 11, log.find('\n', at) - at - 11);
  EXPECT_FALSE(cause.empty());
  EXPECT_NE(cause, "serve failed");
}
#endif

}  // namespace
}  // namespace dv::launcher
