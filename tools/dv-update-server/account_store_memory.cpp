// The account store of the Windows test build: in memory, for one process. The server there only
// serves tests in the same process; the SQLite store is the Linux tool's.
#include <map>
#include <mutex>

#include "account_store.h"
#include "core/text.h"

namespace dv::server {

namespace {

// One mutex guards the accounts, the sessions and the import records together. A session holds
// only a user name, so sessionAccount looks the account up afresh on each use, and removing an
// account has to drop its sessions as well.
class MemoryAccountStore final : public AccountStore {
 public:
  explicit MemoryAccountStore(Clock clock) : clock_(std::move(clock)) {}

  Status putAccount(const Account& account) override {
    std::lock_guard lock(mutex_);
    // Sessions already open carry on and see the new record at their next use.
    accounts_[account.username] = account;
    return {};
  }

  std::optional<Account> account(const std::string& username) override {
    std::lock_guard lock(mutex_);
    auto found = accounts_.find(username);
    if (found == accounts_.end()) return std::nullopt;
    return found->second;
  }

  Result<bool> removeAccount(const std::string& username) override {
    std::lock_guard lock(mutex_);
    // The file digest stays as it was, so importing the same file again does not bring the account
    // back; after a change to the file, planImport no longer gets digests for this user.
    imported_.erase(username);
    std::erase_if(sessions_, [&](const auto& entry) { return entry.second.username == username; });
    return accounts_.erase(username) > 0;
  }

  Result<bool> importAccounts(const std::vector<Account>& accounts, const std::string& fileDigest) override {
    std::lock_guard lock(mutex_);
    if (fileDigest == fileDigest_) return false;
    // planImport takes its own copy of the digests, so the loops below can change imported_ while
    // they work through the plan.
    auto plan = planImport(accounts, imported_);
    auto endSessionsOf = [&](const std::string& username) {
      std::erase_if(sessions_, [&](const auto& entry) { return entry.second.username == username; });
    };
    for (auto& write : plan.writes) {
      auto found = accounts_.find(write.account.username);
      std::optional<Account> stored;
      if (found != accounts_.end()) stored = found->second;
      // A changed password signs the user out everywhere; other changed fields leave the sessions
      // open.
      if (stored && write.passwordChanged) endSessionsOf(write.account.username);
      accounts_[write.account.username] = write.merged(stored);
      imported_[write.account.username] = {write.entryDigest, write.passwordDigest};
    }
    for (const auto& username : plan.removals) {
      accounts_.erase(username);
      imported_.erase(username);
      endSessionsOf(username);
    }
    // Recorded last, so an import cut short by an exception is not taken for done and runs again.
    fileDigest_ = fileDigest;
    return true;
  }

  Result<std::string> startSession(const std::string& username, const SessionWindow& window) override {
    std::string token = newSessionToken();
    int64_t now = clock_();
    std::lock_guard lock(mutex_);
    // The end itself is already too late: with the default window, a session started at 1000 ends
    // at 2593000 and is last accepted at 2592999.
    std::erase_if(sessions_, [now](const auto& entry) { return entry.second.expiresAt <= now; });
    sessions_[token] = {username, now + window.idleSeconds, now};
    return token;
  }

  std::optional<Account> sessionAccount(const std::string& token, const SessionWindow& window) override {
    int64_t now = clock_();
    std::lock_guard lock(mutex_);
    auto session = sessions_.find(token);
    if (session == sessions_.end() || session->second.expiresAt <= now) return std::nullopt;
    auto found = accounts_.find(session->second.username);
    if (found == accounts_.end()) return std::nullopt;
    // Zero means the present end stands. The account was looked up first, so a session without one
    // is never extended.
    if (int64_t until = renewedSessionEnd(session->second.expiresAt, session->second.startedAt, now, window))
      session->second.expiresAt = until;
    return found->second;
  }

  void endSession(const std::string& token) override {
    std::lock_guard lock(mutex_);
    sessions_.erase(token);
  }

  Result<int64_t> endSessions(const std::string& username) override {
    std::lock_guard lock(mutex_);
    // The count includes expired sessions that no startSession has swept out yet.
    return static_cast<int64_t>(
        std::erase_if(sessions_, [&](const auto& entry) { return entry.second.username == username; }));
  }

  bool healthy() override { return true; }

 private:
  struct Session {
    std::string username;
    int64_t expiresAt = 0;
    int64_t startedAt = 0;
  };
  // Called before the mutex is taken, so it must bear calls from several threads at once.
  Clock clock_;
  std::mutex mutex_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, Session> sessions_;
  ImportedDigests imported_;
  std::string fileDigest_;
};

}  // namespace

Result<std::unique_ptr<AccountStore>> openAccountStore(const std::string& path, Clock clock) {
  if (!path.empty()) return fail("this build of the server keeps no database file");
  // An empty std::function would throw when called, so the system time stands in.
  if (!clock) clock = [] { return unixNow(); };
  return std::unique_ptr<AccountStore>(std::make_unique<MemoryAccountStore>(std::move(clock)));
}

}  // namespace dv::server
