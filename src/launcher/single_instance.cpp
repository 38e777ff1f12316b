/*
 * Lets a second launcher start notice the first and talk to it. A lock file in the data folder
 * decides who is first, and a port file beside it tells later starts where to post on 127.0.0.1.
 * Both posting functions poll until a deadline and read the port file anew in each round, since
 * the first launcher may publish its port late.
 */
#include "launcher/single_instance.h"

#include <httplib.h>

#include <charconv>
#include <optional>
#include <thread>

#include "core/text.h"
#include "platform/system.h"

namespace dv::launcher {

namespace {
constexpr const char* kLockName = "launcher.lock";
constexpr const char* kPortName = "launcher.port";
constexpr auto kRetry = std::chrono::milliseconds(100);
constexpr auto kAttemptPause = std::chrono::milliseconds(250);

// The port the running launcher named, if the file holds one.
std::optional<int> publishedPort(const std::string& dataDir) {
  auto text = platform::readFile(platform::joinPath(dataDir, kPortName), 16);
  if (!text) return std::nullopt;
  std::string_view digits = trimSpace(*text);
  int port = 0;
  auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The whole trimmed text must be a port from 1 to 65535: "8080" with a newline passes, "8080x"
  // and "0" do not.
  if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() || port <= 0 || port > 65535)
    return std::nullopt;
  return port;
}

// The result is empty only when the exchange itself failed; an error status such as 404 still
// counts as an answer.
httplib::Result postTo(int port, const std::string& route, const std::string& body, std::chrono::seconds reply) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(static_cast<time_t>(reply.count()), 0);
  return client.Post(route, body, "application/json");
}
}  // namespace

Instance takeInstance(const std::string& dataDir, std::chrono::milliseconds wait) {
  const std::string path = platform::joinPath(dataDir, kLockName);
  for (auto until = std::chrono::steady_clock::now() + wait;; std::this_thread::sleep_for(kRetry)) {
    auto taken = platform::ExclusiveLock::tryLockFile(path);
    if (!taken) return {};
    if (*taken) return {std::move(*taken), false};
    // Checked after the attempt, so a zero wait still tries the lock once.
    if (std::chrono::steady_clock::now() >= until) return {std::nullopt, true};
  }
}

void publishInstancePort(const std::string& dataDir, int port) {
  // Without the file a second start finds no launcher to hand over to and opens its own window.
  (void)platform::replaceFile(platform::joinPath(dataDir, kPortName), std::to_string(port), 0600);
}

bool askRunningLauncher(const std::string& dataDir, const std::string& route, const std::string& body,
                        std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(kAttemptPause)) {
    auto port = publishedPort(dataDir);
    if (!port) continue;
    auto answer = postTo(*port, route, body, limit);
    // A failed exchange or another status leads to a new post, so the route may receive the same
    // body more than once. The deadline is checked only between attempts, and one begun just
    // before it may run past it.
    if (answer && answer->status == 200) return true;
  }
  return false;
}

LauncherReply callRunningLauncher(const std::string& dataDir, const std::string& route, const std::string& body,
                                  std::chrono::seconds reach, std::chrono::seconds reply) {
  for (auto until = std::chrono::steady_clock::now() + reach; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(kAttemptPause)) {
    auto port = publishedPort(dataDir);
    if (!port) continue;
    auto answer = postTo(*port, route, body, reply);
    // Unlike askRunningLauncher, this takes any status as final.
    if (answer) return {LauncherReply::Outcome::Answered, answer->status, answer->body};
    // Sent in full and then no reply: the launcher is at work on it, and it must not run twice.
    if (answer.error() == httplib::Error::Read) return {LauncherReply::Outcome::Silent};
  }
  return {};
}

}  // namespace dv::launcher
