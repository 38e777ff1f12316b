// Limits on failed sign-ins, per account and per client address, so passwords cannot be guessed
// at the server's speed. Counts live in memory for one process; a restart forgets them. All calls
// are thread-safe and never block for long.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "account_store.h"

namespace dv::server {

struct SignInLimits {
  int perAccount = 10;  // failures of one account within the window
  int perAddress = 50;  // failures from one address within the window
  int64_t windowSeconds = 15 * 60;
  size_t maxTracked = 100'000;  // names and addresses remembered; the oldest go first beyond it
};

class SignInGuard {
 public:
  SignInGuard(SignInLimits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

  // Seconds to wait when `username` or `address` has used up its failures; none otherwise.
  std::optional<int64_t> refusal(const std::string& username, const std::string& address);
  void failed(const std::string& username, const std::string& address);
  // A good sign-in clears the account's count (not the address's: one shared address may hold
  // both a player and a guesser).
  void succeeded(const std::string& username);

 private:
  struct Window {
    int64_t start = 0;
    int failures = 0;
  };
  std::optional<int64_t> waitLocked(const std::string& key, int limit, int64_t now);
  void countLocked(const std::string& key, int64_t now);

  SignInLimits limits_;
  Clock clock_;
  std::mutex mutex_;
  std::map<std::string, Window> windows_;  // "u:<name>" and "a:<address>"
};

// The client's address: the connection's peer, or, when that peer is a trusted proxy, the
// address the proxy appended last to X-Forwarded-For (what came before it is the client's own
// word and proves nothing).
std::string clientAddress(const std::string& peer, const std::string& forwardedFor,
                          const std::vector<std::string>& trustedProxies);

}  // namespace dv::server
