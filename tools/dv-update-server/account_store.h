// Accounts and sign-in sessions of the reference update server. On Linux they live in a SQLite
// file in WAL mode, so a restart keeps everyone signed in and several server processes can share
// the file; without a file (tests, the Windows test build) they live in memory for one process.
// Every call may block on the file's lock (at most a few seconds); all calls are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace dv::server {

struct Account {
  std::string username, role, badge, createdAt, salt, hash;
  int iterations = 0;
};

// Unix seconds; tests move it to expire sessions.
using Clock = std::function<int64_t()>;

class AccountStore {
 public:
  virtual ~AccountStore() = default;
  // Inserts the account or replaces the one of the same user name.
  virtual Status putAccount(const Account& account) = 0;
  virtual std::optional<Account> account(const std::string& username) = 0;
  // A new session of `username` that ends `lifetimeSeconds` from now; its token. Expired
  // sessions are dropped on the way.
  virtual Result<std::string> startSession(const std::string& username, int64_t lifetimeSeconds) = 0;
  // The account of a session that has not expired.
  virtual std::optional<Account> sessionAccount(const std::string& token) = 0;
  virtual void endSession(const std::string& token) = 0;
};

// Opens the store: the SQLite file at `path` (created with its tables when missing), or a store in
// memory when `path` is empty. Fails with the database's own words, or when this build keeps no
// files (Windows).
Result<std::unique_ptr<AccountStore>> openAccountStore(const std::string& path, Clock clock);

// A fresh session token: 32 random bytes, in base64 without "+" and "/".
std::string newSessionToken();

}  // namespace dv::server
