// The one HTTPS client for the update server: keep-alive pool, streamed bodies, no proxy,
// the system's trusted CAs. Every call is bounded by a Context; cancelling it aborts the
// transfer in progress. Thread-safe: any thread may send at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace dv::platform {

// A short Russian cause for a failed transfer (a libcurl result code), as the player may see it
// in an error line; the client logs the library's own text beside it.
std::string_view transportFailureCause(int curlCode);

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  // A redirect to another origin is not followed: the redirect itself is the response. For
  // documents that must come from the configured server and nowhere else.
  bool sameOriginOnly = false;

  void setHeader(std::string name, std::string value);
};

struct HttpClientOptions {
  std::chrono::milliseconds responseHeaderTimeout{20'000};
  std::chrono::seconds idleConnectionTimeout{60};
  int maxIdleConnections = 8;
  size_t bufferSize = 64 * 1024;
  // The User-Agent header of every request; empty sends none.
  std::string userAgent;
};

class HttpClient;

// A response whose headers have arrived. The body is read on demand; destroying the response
// closes it (the connection is kept for reuse only when the body was read to its end).
class HttpResponse {
 public:
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int status() const { return status_; }
  // First value of the header, compared without regard to case; empty when absent.
  std::string header(std::string_view name) const;
  // The final URL after redirects.
  const std::string& url() const { return url_; }

  // Reads up to `size` bytes of the body; 0 means the body has ended. Blocks.
  Result<size_t> read(char* buffer, size_t size);
  // The same, but waits for the network only until `until`: nothing (no value) when no byte
  // arrived by then, so that a caller can judge a silent server by its own rules.
  Result<std::optional<size_t>> readUntil(char* buffer, size_t size, Clock::time_point until);
  // Reads the body up to `limit` bytes; anything beyond is left unread.
  Result<std::string> readAll(size_t limit);
  // Reads up to `limit` bytes, keeping what arrived before a read error.
  std::string readUpTo(size_t limit);

 private:
  friend class HttpClient;
  struct Transfer;
  explicit HttpResponse(std::unique_ptr<Transfer> transfer);

  std::unique_ptr<Transfer> transfer_;
  int status_ = 0;
  std::string url_;
  std::vector<HttpHeader> headers_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for the response headers, following up to 10 redirects
  // (session headers are not carried to another origin). Fails when no response arrives:
  // connection, TLS, time-out or the context ending. Blocks the calling thread.
  Result<std::unique_ptr<HttpResponse>> send(const Context& context, const HttpRequest& request);

  const HttpClientOptions& options() const { return options_; }

 private:
  friend class HttpResponse;
  struct Pool;
  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// "scheme://host[:port]" of an absolute URL, lower-cased; empty when it has none.
std::string urlOrigin(std::string_view url);

}  // namespace dv::platform
