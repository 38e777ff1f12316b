// The local HTTP server's transport: binding to 127.0.0.1, one thread per connection, the
// request guards (Host allow-list against DNS rebinding, then cross-site Origin and
// Sec-Fetch-Site), and graceful shutdown. Routes live in api_routes.cpp (buildHandler).
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"
#include "platform/socket.h"

namespace dv::launcher {

class LauncherApp;

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The handler for every route of the local API and the page files.
Handler buildHandler(std::shared_ptr<LauncherApp> app);

// Writes a JSON answer: "application/json; charset=utf-8", the status, the text and "\n".
void writeJSON(httplib::Response& response, int status, const std::string& jsonText);
void writeError(httplib::Response& response, int status, const std::string& message);
// 200 with the success form, {"ok":true}.
void writeOK(httplib::Response& response);

class LocalServer {
 public:
  explicit LocalServer(Handler handler);
  ~LocalServer();

  // Listens on "127.0.0.1:<port>" (0: the system chooses). The error text is "listen: ...".
  Result<int> listen(int64_t port);
  int port() const { return port_; }
  std::string pageAddress() const;

  // Serves on a background thread; a serve failure is logged as "http err: " and its cause.
  void serveInBackground();
  // Stops accepting and waits for requests in progress, at most `grace`. Idle connections end
  // at once. Calling it again does nothing.
  void shutdown(std::chrono::milliseconds grace);

 private:
  // Shared with the serve loop, which may outlive this object after a shutdown that ran out of
  // time.
  std::shared_ptr<class ConnectionServer> server_;
  int port_ = 0;
  std::thread serveThread_;
  std::shared_ptr<struct ServeState> state_;
};

// The guards, each a small function so tests can name the reason for a refusal.
// Nullopt when the request may pass; otherwise the status and message to answer with.
struct Refusal {
  int status;
  std::string message;
};
std::optional<Refusal> checkHost(const httplib::Request& request, int port);
std::optional<Refusal> checkCrossSite(const httplib::Request& request, int port);

// Ties work done for a request to the page's connection: while it exists, `cancel` is called as
// soon as the page closes the connection of the request handled on this thread. Outside a
// request of the local server it does nothing.
class CancelWhenPageLeaves {
 public:
  explicit CancelWhenPageLeaves(std::function<void()> cancel);
  ~CancelWhenPageLeaves();
  CancelWhenPageLeaves(const CancelWhenPageLeaves&) = delete;
  CancelWhenPageLeaves& operator=(const CancelWhenPageLeaves&) = delete;

 private:
  std::unique_ptr<platform::HangUpWatch> watch_;
};

}  // namespace dv::launcher
