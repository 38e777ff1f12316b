/*
 * Runs the HTTP client against real loopback servers and checks what a caller sees: body bytes,
 * headers, redirects, and the exact error texts. The fixture registers handlers that echo, stall
 * or redirect. A test then sends a request to one of them and reads the response through its
 * status, header and read calls. Failures come back as error values, so tests check the result
 * before using it. One table test needs no server and maps curl codes straight to their Russian
 * causes.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/http_client.h"
#include "support/test_support.h"

namespace dv::platform {
namespace {

struct HttpClientFixture : ::testing::Test {
  testing::LoopbackServer server;
  testing::LoopbackServer other;  // a second origin for redirects
  // Declared after both servers, so it is destroyed first, while they still exist.
  HttpClient client;

  void SetUp() override {
    server.server.Get("/big", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string(3 * 1024 * 1024, 'x'), "application/octet-stream");
    });
    server.server.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.get_header_value("Content-Type") + "|" + request.body, "text/plain");
    });
    // The provider never marks the body as finished, so four more bytes follow about every 100 ms
    // until the connection goes away. A reader cannot reach a normal end here.
    server.server.Get("/slow", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return sink.write("tick", 4);
      });
    });
    // The 1500 ms must stay well above the 200 ms limits of the tests that use this route, or the
    // answer would arrive in time.
    server.server.Get("/stall", [](const httplib::Request&, httplib::Response& response) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      response.set_content("late", "text/plain");
    });
    // A missing header reads as an empty string, so a request carrying neither header is answered
    // with just "|".
    server.server.Get("/headers", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.get_header_value("X-DV-Token") + "|" + request.get_header_value("Authorization"),
                           "text/plain");
    });
    // "(none)" tells an absent header from one sent with an empty value.
    server.server.Get("/agent", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.has_header("User-Agent") ? request.get_header_value("User-Agent") : "(none)",
                           "text/plain");
    });
    other.server.Get("/headers", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.get_header_value("X-DV-Token") + "|" + request.get_header_value("Authorization"),
                           "text/plain");
    });
    server.start();
    other.start();
    server.server.Get("/to-same",
                      [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/headers"); });
    // The handler keeps its own copy of this string, because it runs long after SetUp and its
    // locals are gone.
    std::string otherOrigin = other.origin();
    server.server.Get("/to-other", [otherOrigin](const httplib::Request&, httplib::Response& response) {
      response.set_redirect(otherOrigin + "/headers");
    });
  }

  HttpRequest get(const std::string& path) {
    HttpRequest request;
    request.url = server.origin() + path;
    return request;
  }
};

TEST_F(HttpClientFixture, StreamsBodiesAndCutsAtTheLimit) {
  auto response = client.send(Context(), get("/big"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ((*response)->status(), 200);
  EXPECT_EQ((*response)->header("content-type"), "application/octet-stream");
  size_t total = 0;
  char buffer[65536];
  // One read may return less than the buffer holds, so the sizes are summed. Zero marks the end of
  // the body, and an error stops the test.
  while (true) {
    auto n = (*response)->read(buffer, sizeof buffer);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, 3u * 1024 * 1024);
  // The limit shortens the result and is not an error: of 3145728 bytes, readAll(1000) returns
  // 1000.
  auto limited = client.send(Context(), get("/big"));
  EXPECT_EQ((*limited)->readAll(1000)->size(), 1000u);
}

TEST_F(HttpClientFixture, PostsBodiesWithTheirContentType) {
  HttpRequest request = get("/echo");
  request.method = "POST";
  request.body = R"({"a":1})";
  request.setHeader("Content-Type", "application/json");
  auto response = client.send(Context(), request);
  ASSERT_TRUE(response);
  EXPECT_EQ(*(*response)->readAll(1 << 20), "application/json|{\"a\":1}");
}

TEST_F(HttpClientFixture, CancelAbortsABodyInProgress) {
  auto [context, cancel] = withCancel(Context());
  auto response = client.send(context, get("/slow"));
  ASSERT_TRUE(response);
  char buffer[16];
  // A first successful read proves that the body had started, so the cancel hits a transfer in
  // progress and not the wait for headers.
  ASSERT_TRUE((*response)->read(buffer, sizeof buffer));
  cancel();
  // The starting value 1 only lets the loop begin. Reads after the cancel may still succeed, so up
  // to 100 are allowed before the error must show. A normal end, zero, would also leave the loop
  // but fail the next check.
  Result<size_t> n = 1;
  for (int i = 0; i < 100 && n && *n > 0; ++i) n = (*response)->read(buffer, sizeof buffer);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().isCanceled());
}

TEST_F(HttpClientFixture, DeadlineWhileWaitingForHeaders) {
  auto [context, cancel] = withTimeout(Context(), std::chrono::milliseconds(200));
  auto response = client.send(context, get("/stall"));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().isDeadlineExceeded());
  // An expired context keeps its English wording, unlike the client's own header timeout, which
  // gives a Russian cause for the same route.
  EXPECT_EQ(response.error().message(), "Get \"" + server.origin() + "/stall\": context deadline exceeded");
  (void)cancel;
}

TEST_F(HttpClientFixture, NoResponseNamesTheRequestAndARussianCause) {
  HttpRequest request;
  request.url = "http://127.0.0.1:1/x";  // nothing listens: the connection is refused
  auto response = client.send(Context(), request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "Get \"http://127.0.0.1:1/x\": не удалось подключиться к серверу");
}

TEST_F(HttpClientFixture, HeadersTooLateGiveARussianCause) {
  HttpClientOptions options;
  // The context has no deadline here, so only this option can end the wait: 200 ms against the
  // route's 1500 ms.
  options.responseHeaderTimeout = std::chrono::milliseconds(200);
  HttpClient impatient(options);
  auto response = impatient.send(Context(), get("/stall"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "Get \"" + server.origin() + "/stall\": сервер не ответил вовремя");
}

// The launcher names itself and its version to the server; a client without a name sends
// none rather than the library's own.
TEST_F(HttpClientFixture, SendsTheUserAgentItWasGiven) {
  // Spelling out std::pair in the first element fixes the list's type, which lets the second be
  // plain braces.
  for (const auto& [agent, seen] : {std::pair{"DVRoduVudivi/1.2.3.4", "DVRoduVudivi/1.2.3.4"}, {"", "(none)"}}) {
    HttpClientOptions options;
    options.userAgent = agent;
    HttpClient named(options);
    auto response = named.send(Context(), get("/agent"));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(*(*response)->readAll(1024), seen) << agent;
  }
}

TEST(TransportFailureCause, ShortRussianCauseForEachKindOfFailure) {
  // Several codes share a text: three for TLS, four for a broken connection. The last row expects
  // the general network error.
  const std::pair<CURLcode, std::string_view> cases[] = {
      {CURLE_COULDNT_CONNECT, "не удалось подключиться к серверу"},
      {CURLE_OPERATION_TIMEDOUT, "сервер не ответил вовремя"},
      {CURLE_COULDNT_RESOLVE_HOST, "адрес сервера не найден"},
      {CURLE_PEER_FAILED_VERIFICATION, "ошибка защищённого соединения (TLS или сертификат)"},
      {CURLE_SSL_CONNECT_ERROR, "ошибка защищённого соединения (TLS или сертификат)"},
      {CURLE_SSL_CACERT_BADFILE, "ошибка защищённого соединения (TLS или сертификат)"},
      {CURLE_RECV_ERROR, "соединение с сервером прервано"},
      {CURLE_SEND_ERROR, "соединение с сервером прервано"},
      {CURLE_GOT_NOTHING, "соединение с сервером прервано"},
      {CURLE_PARTIAL_FILE, "соединение с сервером прервано"},
      {CURLE_OUT_OF_MEMORY, "ошибка сети"},
  };
  // The curl description identifies the failing row, which a shared cause text could not.
  for (const auto& [code, cause] : cases) EXPECT_EQ(transportFailureCause(code), cause) << curl_easy_strerror(code);
}

TEST_F(HttpClientFixture, SessionHeadersStayWithTheirOrigin) {
  // Both routes redirect to a /headers handler that reports what reached it. Within the origin
  // both values survive the redirect; at the other origin both must be gone, leaving "|".
  for (auto [path, expected] : {std::pair{"/to-same", "tok|Bearer tok"}, {"/to-other", "|"}}) {
    HttpRequest request = get(path);
    request.setHeader("X-DV-Token", "tok");
    request.setHeader("Authorization", "Bearer tok");
    auto response = client.send(Context(), request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(*(*response)->readAll(1024), expected) << path;
  }
}

TEST_F(HttpClientFixture, ProxySettingsOfTheEnvironmentAreIgnored) {
  // libcurl takes proxies from such variables by default. Nothing is expected to listen on port 1,
  // so a client that used this proxy would fail to connect.
  testing::setEnv("http_proxy", "http://127.0.0.1:1");
  testing::setEnv("HTTP_PROXY", "http://127.0.0.1:1");
  testing::setEnv("ALL_PROXY", "http://127.0.0.1:1");
  auto response = client.send(Context(), get("/headers"));
  // The environment belongs to the whole process. It is restored before the assertions because a
  // failed ASSERT returns at once and would leave the proxy set for later tests.
  testing::unsetEnv("http_proxy");
  testing::unsetEnv("HTTP_PROXY");
  testing::unsetEnv("ALL_PROXY");
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ((*response)->status(), 200);
}

}  // namespace
}  // namespace dv::platform
