// Accounts and sign-in sessions of the reference update server. On Linux they live in a SQLite
// file in WAL mode, so a restart keeps everyone signed in and several server processes on one
// host can share the file, or in PostgreSQL, shared by servers on several hosts; without a file
// (tests, the Windows test build) they live in memory for one process.
// Every call may block on the file's lock (at most a few seconds); all calls are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace dv::server {

struct Account {
  std::string username, role, badge, createdAt, salt, hash;
  int iterations = 0;
};

// Unix seconds; tests move it to expire sessions.
using Clock = std::function<int64_t()>;

// A session lasts `idleSeconds` past its last use, and never more than `maxSeconds` in all.
struct SessionWindow {
  int64_t idleSeconds = 30 * 24 * 3600;
  int64_t maxSeconds = 90 * 24 * 3600;
};

// What an accounts-file entry is, for telling which entries changed: the whole entry, and the
// password alone.
std::string accountDigest(const Account& account);
std::string passwordDigest(const Account& account);

// What an import writes, worked out from the file's accounts and the digests of the last
// import (user -> entry, password digests); each store carries it out in its transaction.
using ImportedDigests = std::map<std::string, std::pair<std::string, std::string>>;
struct ImportWrite {
  Account account;
  bool passwordChanged = false;  // else the store keeps its own hash, which a sign-in may have renewed
  std::string entryDigest, passwordDigest;
  // What to write over `stored`, the store's own record of the account (none: a new one).
  Account merged(const std::optional<Account>& stored) const;
};
struct ImportPlan {
  std::vector<ImportWrite> writes;
  std::vector<std::string> removals;  // came from the file and left it
};
ImportPlan planImport(const std::vector<Account>& accounts, ImportedDigests before);

// The new end of a session used at `now` that ends at `expiresAt`, or 0 when it need not be
// written yet. `startedAt` 0: a session from before renewal, counted from its old sign-in.
int64_t renewedSessionEnd(int64_t expiresAt, int64_t startedAt, int64_t now, const SessionWindow& window);

class AccountStore {
 public:
  virtual ~AccountStore() = default;
  // Inserts the account or replaces the one of the same user name.
  virtual Status putAccount(const Account& account) = 0;
  virtual std::optional<Account> account(const std::string& username) = 0;
  // The account and its sessions; false when there was none.
  virtual Result<bool> removeAccount(const std::string& username) = 0;
  // Makes the store's accounts those of the accounts file, in one transaction: new and changed
  // entries are written (an entry whose password changed ends that account's sessions; one
  // whose other fields changed keeps the store's hash, which a sign-in may have renewed), and
  // accounts that came from the file and left it are removed. Nothing is done when
  // `fileDigest` is the one of the last import. True when something changed.
  virtual Result<bool> importAccounts(const std::vector<Account>& accounts, const std::string& fileDigest) = 0;
  // A new session of `username` that ends `window.idleSeconds` from now; its token. Expired
  // sessions are dropped on the way.
  virtual Result<std::string> startSession(const std::string& username, const SessionWindow& window) = 0;
  // The account of a session that has not expired. Its use moves its end to `idleSeconds` from
  // now, never past `maxSeconds` from its start (written at most once per tenth of the window).
  virtual std::optional<Account> sessionAccount(const std::string& token, const SessionWindow& window) = 0;
  virtual void endSession(const std::string& token) = 0;
  // Every session of the account; how many there were.
  virtual Result<int64_t> endSessions(const std::string& username) = 0;
  // Whether the store answers (health reports it).
  virtual bool healthy() = 0;
};

// Opens the store: PostgreSQL at a "postgresql://" address, the SQLite file at `path` (created
// 0600 with its tables when missing), or a store in memory when `path` is empty. Fails with the
// database's own words, or when this build keeps no files (Windows).
Result<std::unique_ptr<AccountStore>> openAccountStore(const std::string& path, Clock clock);

bool isPostgresAddress(const std::string& path);
Result<std::unique_ptr<AccountStore>> openPostgresAccountStore(const std::string& address, Clock clock);

// A fresh session token: 32 random bytes, in base64 without "+" and "/".
std::string newSessionToken();

}  // namespace dv::server
