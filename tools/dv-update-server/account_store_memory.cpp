// The account store of the Windows test build: in memory, for one process. The server there only
// serves tests in the same process; the SQLite store is the Linux tool's.
#include <map>
#include <mutex>

#include "account_store.h"
#include "core/text.h"

namespace dv::server {

namespace {

class MemoryAccountStore final : public AccountStore {
 public:
  explicit MemoryAccountStore(Clock clock) : clock_(std::move(clock)) {}

  Status putAccount(const Account& account) override {
    std::lock_guard lock(mutex_);
    accounts_[account.username] = account;
    return {};
  }

  std::optional<Account> account(const std::string& username) override {
    std::lock_guard lock(mutex_);
    auto found = accounts_.find(username);
    if (found == accounts_.end()) return std::nullopt;
    return found->second;
  }

  Result<std::string> startSession(const std::string& username, int64_t lifetimeSeconds) override {
    std::string token = newSessionToken();
    int64_t now = clock_();
    std::lock_guard lock(mutex_);
    std::erase_if(sessions_, [now](const auto& entry) { return entry.second.expiresAt <= now; });
    sessions_[token] = {username, now + lifetimeSeconds};
    return token;
  }

  std::optional<Account> sessionAccount(const std::string& token) override {
    int64_t now = clock_();
    std::lock_guard lock(mutex_);
    auto session = sessions_.find(token);
    if (session == sessions_.end() || session->second.expiresAt <= now) return std::nullopt;
    auto found = accounts_.find(session->second.username);
    if (found == accounts_.end()) return std::nullopt;
    return found->second;
  }

  void endSession(const std::string& token) override {
    std::lock_guard lock(mutex_);
    sessions_.erase(token);
  }

 private:
  struct Session {
    std::string username;
    int64_t expiresAt = 0;
  };
  Clock clock_;
  std::mutex mutex_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, Session> sessions_;
};

}  // namespace

Result<std::unique_ptr<AccountStore>> openAccountStore(const std::string& path, Clock clock) {
  if (!path.empty()) return fail("this build of the server keeps no database file");
  if (!clock) clock = [] { return unixNow(); };
  return std::unique_ptr<AccountStore>(std::make_unique<MemoryAccountStore>(std::move(clock)));
}

}  // namespace dv::server
