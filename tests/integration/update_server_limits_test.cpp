// The update server under hostile or slow clients: requests beyond the limits are refused before
// they are read, slow senders and readers never hold the service, and kept-alive connections
// carry any number of requests.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/sockets.h"
#include "support/test_support.h"
#include "update_server.h"

namespace dv::server {
namespace {

using namespace std::chrono_literals;
using testing::Socket;

struct UpdateServerLimits : ::testing::Test {
  dv::testing::TempDir temp;
  std::unique_ptr<UpdateServer> server;
  std::thread thread;
  int port = 0;

  void start(FrontOptions front = {}) {
    std::filesystem::create_directories(temp.file("repo/files"));
    // A file far larger than the socket buffers, so a reader that stops reading stalls the writer.
    dv::testing::writeFile(temp.file("repo/files/big"), std::string(32 << 20, 'x'));
    ServerOptions options;
    options.repository = temp.file("repo");
    options.quiet = true;
    options.front = front;
    server = std::make_unique<UpdateServer>(options);
    auto bound = server->bind("127.0.0.1", 0);
    ASSERT_TRUE(bound) << bound.error().message();
    port = *bound;
    thread = std::thread([this] { server->serve(); });
  }
  void TearDown() override {
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }

  Socket connectRaw() const {
    Socket socket = ::socket(AF_INET, SOCK_STREAM, 0);
    auto address = testing::loopbackAddress(port);
    EXPECT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    testing::setTimeouts(socket, 10);
    return socket;
  }
  static void sendText(Socket socket, std::string_view text) {
    (void)::send(socket, text.data(), text.size(), testing::kSendFlags);
  }
  // What the server sent until it closed the connection (or 10 s passed).
  static std::string readToClose(Socket socket) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(socket, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
  }

  // Health answers, and within a bound far below the stalls the test holds open.
  void expectHealthAnswers() {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(3s);
    auto started = std::chrono::steady_clock::now();
    auto answer = client.Get("/api/v1/health");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
};

TEST_F(UpdateServerLimits, RequestsBeyondTheLimitsAreRefusedUnread) {
  start();
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"long request line", "GET /" + std::string(20'000, 'a') + " HTTP/1.1\r\n\r\n", "431"},
      {"long header", "GET / HTTP/1.1\r\nX-Pad: " + std::string(20'000, 'a') + "\r\n\r\n", "431"},
      {"body beyond the limit", "GET /api/v1/health HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n", "413"},
      {"body of unknown length", "POST /api/v1/auth/login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "411"},
      {"malformed length", "POST /api/v1/auth/login HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket socket = connectRaw();
    sendText(socket, c.request);
    std::string answer = readToClose(socket);
    EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + c.status)) << answer.substr(0, 80);
    testing::closeSocket(socket);
  }
  expectHealthAnswers();
}

// One connection streaming garbage without a line end: the server keeps a bounded amount and
// closes the connection long before the sender is done.
TEST_F(UpdateServerLimits, AnEndlessLineIsCutOffEarly) {
  start();
  Socket socket = connectRaw();
  const std::string chunk(64 * 1024, 'g');
  size_t sent = 0;
  while (sent < (size_t{300} << 20)) {
    ssize_t n = ::send(socket, chunk.data(), chunk.size(), testing::kSendFlags);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  testing::closeSocket(socket);
  // What is beyond the kept 32 KiB and a read can only sit in the two sockets' buffers.
  EXPECT_LT(sent, size_t{16} << 20);
  expectHealthAnswers();
}

TEST_F(UpdateServerLimits, SlowSendersAreDroppedAtTheDeadlineAndHoldNoWorker) {
  FrontOptions front;
  front.requestDeadline = 1500ms;
  front.api.workers = 1;
  start(front);
  std::vector<Socket> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(connectRaw());
    sendText(slow.back(), "GET /api/v1/health HTTP/1.1\r\n");
  }
  for (int line = 0; line < 3; ++line) {
    for (Socket socket : slow) sendText(socket, "X-Slow: 1\r\n");
    expectHealthAnswers();
    std::this_thread::sleep_for(300ms);
  }
  // Past the deadline each is answered 408 and closed, though it kept sending.
  for (Socket socket : slow) {
    std::string answer = readToClose(socket);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408")) << answer.substr(0, 80);
    testing::closeSocket(socket);
  }
}

TEST_F(UpdateServerLimits, SlowReadersHoldOnlyTheirOwnWorkersAndOnlyForTheStall) {
  FrontOptions front;
  front.files.workers = 2;
  front.writeStall = 1500ms;
  start(front);
  std::vector<Socket> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(connectRaw());
    int small = 4096;
    ::setsockopt(readers.back(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sendText(readers.back(), "GET /files/big HTTP/1.1\r\n\r\n");
  }
  // Both file workers are stuck writing and two requests wait; the API lane does not.
  std::this_thread::sleep_for(300ms);
  expectHealthAnswers();
  // After the stall the stuck answers are given up and the files lane serves again.
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(20s);
  auto file = client.Get("/files/big");
  ASSERT_TRUE(file) << httplib::to_string(file.error());
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body.size(), size_t{32} << 20);
  for (Socket socket : readers) testing::closeSocket(socket);
}

// Health is answered by the event loop itself; a client that asks for it over and over without
// reading the answers loses its connection instead of holding the loop.
TEST_F(UpdateServerLimits, APipelinerThatNeverReadsIsDroppedNotWaitedFor) {
  start();
  Socket greedy = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(greedy, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto address = testing::loopbackAddress(port);
  ASSERT_EQ(::connect(greedy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  testing::setTimeouts(greedy, 2);
  std::string burst;
  for (int i = 0; i < 500; ++i) burst += "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  bool dropped = false;
  for (int round = 0; round < 200 && !dropped; ++round) {
    // Closed by the server, not merely unread: the send fails at once rather than timing out.
    dropped = ::send(greedy, burst.data(), burst.size(), testing::kSendFlags) <= 0 && errno != EAGAIN;
    if (round % 20 == 0) expectHealthAnswers();
  }
  EXPECT_TRUE(dropped);
  testing::closeSocket(greedy);
  expectHealthAnswers();
}

// Content-named files may be cached for ever; manifests and news are asked again, and answered
// 304 while unchanged.
TEST_F(UpdateServerLimits, FilesCarryTheirCacheRules) {
  std::filesystem::create_directories(temp.file("repo/manifests"));
  std::filesystem::create_directories(temp.file("repo/launcher/1.2.3"));
  dv::testing::writeFile(temp.file("repo/manifests/release.json"), "{}");
  dv::testing::writeFile(temp.file("repo/launcher/1.2.3/DV.exe"), "exe");
  start();
  struct Case {
    const char* route;
    const char* cacheControl;
  };
  const Case cases[] = {
      {"/files/big", "public, max-age=31536000, immutable"},
      {"/launcher/1.2.3/DV.exe", "public, max-age=31536000, immutable"},
      {"/api/v1/manifest/release", "no-cache"},
      {"/api.php?r=%2Fapi%2Fv1%2Fmanifest%2Frelease", "no-cache"},
  };
  httplib::Client client("127.0.0.1", port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto answer = client.Get(c.route, {{"Range", "bytes=0-1"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 206);
    EXPECT_EQ(answer->get_header_value("Cache-Control"), c.cacheControl);
    EXPECT_EQ(answer->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_FALSE(answer->get_header_value("Last-Modified").empty());
    const std::string tag = answer->get_header_value("ETag");
    ASSERT_FALSE(tag.empty());
    auto again = client.Get(c.route, {{"If-None-Match", tag}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
    EXPECT_TRUE(again->body.empty());
  }
}

TEST_F(UpdateServerLimits, OneConnectionCarriesManyPipelinedRequests) {
  start();
  Socket socket = connectRaw();
  std::string requests;
  constexpr int kRequests = 25;
  for (int i = 0; i < kRequests; ++i) requests += "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  requests += "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  sendText(socket, requests);
  std::string answers = readToClose(socket);
  testing::closeSocket(socket);
  size_t count = 0;
  for (size_t at = 0; (at = answers.find("HTTP/1.1 200", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, size_t{kRequests + 1});
}

}  // namespace
}  // namespace dv::server
