// The account store in SQLite. One connection per process, used under a mutex; WAL mode and a
// busy timeout let other processes read and write the same file meanwhile. Sessions are kept by
// the SHA-256 of their token, so the file alone signs nobody in.
#include <sqlite3.h>

#include <mutex>

#include <fmt/format.h>

#include "account_store.h"
#include "core/text.h"
#include "platform/crypto.h"

namespace dv::server {

namespace {

// How long a statement waits for another process's write to finish.
constexpr int kBusyTimeoutMs = 10'000;

constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS accounts (
  username TEXT PRIMARY KEY,
  role TEXT NOT NULL,
  badge TEXT NOT NULL,
  created_at TEXT NOT NULL,
  salt TEXT NOT NULL,
  hash TEXT NOT NULL,
  iterations INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  token_sha256 TEXT PRIMARY KEY,
  username TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS sessions_by_expiry ON sessions (expires_at);
)SQL";

constexpr const char* kAccountColumns = "username, role, badge, created_at, salt, hash, iterations";

// One prepared statement, finalised on every path.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return statement_ != nullptr; }
  Statement& bind(int index, const std::string& text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int index, int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return ok() ? sqlite3_step(statement_) : SQLITE_ERROR; }
  std::string text(int column) const {
    auto data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return data ? std::string(data, static_cast<size_t>(sqlite3_column_bytes(statement_, column))) : std::string();
  }
  int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

Account accountFrom(const Statement& row) {
  Account account;
  account.username = row.text(0);
  account.role = row.text(1);
  account.badge = row.text(2);
  account.createdAt = row.text(3);
  account.salt = row.text(4);
  account.hash = row.text(5);
  account.iterations = static_cast<int>(row.integer(6));
  return account;
}

class SqliteAccountStore final : public AccountStore {
 public:
  SqliteAccountStore(sqlite3* db, Clock clock) : db_(db), clock_(std::move(clock)) {}
  ~SqliteAccountStore() override { sqlite3_close(db_); }

  Status putAccount(const Account& account) override {
    std::lock_guard lock(mutex_);
    Statement insert(
        db_, fmt::format("INSERT OR REPLACE INTO accounts ({}) VALUES (?, ?, ?, ?, ?, ?, ?)", kAccountColumns).c_str());
    insert.bind(1, account.username).bind(2, account.role).bind(3, account.badge).bind(4, account.createdAt);
    insert.bind(5, account.salt).bind(6, account.hash).bind(7, static_cast<int64_t>(account.iterations));
    return done(insert.step());
  }

  std::optional<Account> account(const std::string& username) override {
    std::lock_guard lock(mutex_);
    Statement select(db_, fmt::format("SELECT {} FROM accounts WHERE username = ?", kAccountColumns).c_str());
    select.bind(1, username);
    if (select.step() != SQLITE_ROW) return std::nullopt;
    return accountFrom(select);
  }

  Result<std::string> startSession(const std::string& username, int64_t lifetimeSeconds) override {
    std::string token = newSessionToken();
    int64_t now = clock_();
    std::lock_guard lock(mutex_);
    Statement purge(db_, "DELETE FROM sessions WHERE expires_at <= ?");
    purge.bind(1, now);
    if (auto purged = done(purge.step()); !purged) return fail(purged.error());
    Statement insert(db_, "INSERT INTO sessions (token_sha256, username, expires_at) VALUES (?, ?, ?)");
    insert.bind(1, platform::sha256Hex(token)).bind(2, username).bind(3, now + lifetimeSeconds);
    if (auto inserted = done(insert.step()); !inserted) return fail(inserted.error());
    return token;
  }

  std::optional<Account> sessionAccount(const std::string& token) override {
    std::lock_guard lock(mutex_);
    Statement select(db_,
                     "SELECT a.username, a.role, a.badge, a.created_at, a.salt, a.hash, a.iterations "
                     "FROM sessions s JOIN accounts a ON a.username = s.username "
                     "WHERE s.token_sha256 = ? AND s.expires_at > ?");
    select.bind(1, platform::sha256Hex(token)).bind(2, clock_());
    if (select.step() != SQLITE_ROW) return std::nullopt;
    return accountFrom(select);
  }

  void endSession(const std::string& token) override {
    std::lock_guard lock(mutex_);
    Statement remove(db_, "DELETE FROM sessions WHERE token_sha256 = ?");
    remove.bind(1, platform::sha256Hex(token));
    (void)remove.step();
  }

 private:
  Status done(int code) {
    if (code == SQLITE_DONE || code == SQLITE_ROW) return {};
    return fail(fmt::format("database: {}", sqlite3_errmsg(db_)));
  }

  sqlite3* db_;
  Clock clock_;
  std::mutex mutex_;
};

}  // namespace

Result<std::unique_ptr<AccountStore>> openAccountStore(const std::string& path, Clock clock) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int opened = sqlite3_open_v2(path.empty() ? ":memory:" : path.c_str(), &db, flags, nullptr);
  auto failure = [&](std::string_view step) {
    std::string message = fmt::format("database {}: {}: {}", path.empty() ? ":memory:" : path, step,
                                      db ? sqlite3_errmsg(db) : sqlite3_errstr(opened));
    sqlite3_close(db);
    return fail(message);
  };
  if (opened != SQLITE_OK) return failure("open");
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // WAL: readers never wait for the writer, and a second server process can write between our
  // statements. NORMAL sync is durable across a crash of the process, which is what a restart needs.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"}) {
    if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) return failure(pragma);
  }
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return failure("schema");
  if (!clock) clock = [] { return unixNow(); };
  return std::unique_ptr<AccountStore>(std::make_unique<SqliteAccountStore>(db, std::move(clock)));
}

}  // namespace dv::server
