// The account store in SQLite. One connection per process, used under a mutex; WAL mode and a
// busy timeout let other processes read and write the same file meanwhile. Sessions are kept by
// the SHA-256 of their token, so the file alone signs nobody in.
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "account_store.h"
#include "core/text.h"
#include "platform/crypto.h"

namespace dv::server {

namespace {

// How long a statement waits for another process's write to finish.
constexpr int kBusyTimeoutMs = 10'000;

// IF NOT EXISTS leaves tables in an existing file as they are, so a column added here would not
// reach them. started_at is therefore absent from sessions here, and openAccountStore adds it to
// new and old files alike.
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
CREATE INDEX IF NOT EXISTS sessions_by_user ON sessions (username);
CREATE TABLE IF NOT EXISTS imported (
  username TEXT PRIMARY KEY,
  entry_digest TEXT NOT NULL,
  password_digest TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)SQL";

// The order is a contract: accountFrom reads these by position and putAccountLocked binds its
// values in the same order. sessionAccount spells the list out again with a table prefix, so a
// change has to be made there too.
constexpr const char* kAccountColumns = "username, role, badge, created_at, salt, hash, iterations";

// One prepared statement, finalised on every path.
class Statement {
 public:
  // A failed prepare leaves statement_ null. Binding to it does nothing, step() then returns
  // SQLITE_ERROR, and so callers need to check only the step.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return statement_ != nullptr; }
  // Parameter indexes start at 1, while the column indexes of text() and integer() start at 0.
  // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as the result of sha256Hex
  // can be bound.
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
    // The text is fetched before its byte count, so that any conversion to UTF-8 is done and the
    // count fits this pointer. A NULL column gives a null pointer, returned as an empty string.
    auto data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return data ? std::string(data, static_cast<size_t>(sqlite3_column_bytes(statement_, column))) : std::string();
  }
  int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// The statement must stand on a row, that is, its last step returned SQLITE_ROW. Columns 0 to 6
// follow kAccountColumns.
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

// Public methods take mutex_, and the helpers ending in Locked expect it to be held; it is not
// recursive, so they must not call back into public methods. Statements are locals of a method,
// and none outlives the lock.
class SqliteAccountStore final : public AccountStore {
 public:
  SqliteAccountStore(sqlite3* db, Clock clock) : db_(db), clock_(std::move(clock)) {}
  // sqlite3_close refuses while prepared statements remain, which is why no Statement may be kept
  // as a member.
  ~SqliteAccountStore() override { sqlite3_close(db_); }

  Status putAccount(const Account& account) override {
    std::lock_guard lock(mutex_);
    return putAccountLocked(account);
  }

  std::optional<Account> account(const std::string& username) override {
    std::lock_guard lock(mutex_);
    return accountLocked(username);
  }

  Result<bool> removeAccount(const std::string& username) override {
    std::lock_guard lock(mutex_);
    // Declared after the lock, so it is destroyed first: a rollback still runs under mutex_.
    Transaction transaction(db_);
    if (!transaction.began()) return fail(error());
    auto removed = removeAccountLocked(username);
    // Returning without commit() is enough to undo the deletes, since the transaction's destructor
    // rolls back.
    if (!removed) return removed;
    if (auto committed = transaction.commit(); !committed) return fail(committed.error());
    return removed;
  }

  Result<bool> importAccounts(const std::vector<Account>& accounts, const std::string& fileDigest) override {
    std::lock_guard lock(mutex_);
    // One transaction: a large file is written at once, and another process never sees half.
    Transaction transaction(db_);
    if (!transaction.began()) return fail(error());
    Statement last(db_, "SELECT value FROM meta WHERE key = 'accounts_file'");
    // The write lock is already held, so an import finished by another process is visible here and
    // none can start meanwhile. On the first import there is no row and the work goes on.
    // Returning false rolls back a transaction that wrote nothing.
    if (last.step() == SQLITE_ROW && last.text(0) == fileDigest) return false;
    ImportedDigests before;
    {
      // The inner scope finalises this read of imported before the loop below writes to the same
      // table.
      Statement select(db_, "SELECT username, entry_digest, password_digest FROM imported");
      while (select.step() == SQLITE_ROW) before[select.text(0)] = {select.text(1), select.text(2)};
    }
    // Splits the work into accounts to write and usernames to remove, by comparing the file with
    // the digests of the last import. `before` is moved from and must not be used again.
    auto plan = planImport(accounts, std::move(before));
    for (auto& write : plan.writes) {
      // Fetched before the row is replaced: merged() takes the stored account as its input, and
      // the check on sessions asks whether there was one.
      auto stored = accountLocked(write.account.username);
      if (auto put = putAccountLocked(write.merged(stored)); !put) return fail(put.error());
      // Existing sessions end when the password changed, so the old password's sign-ins do not
      // live on. A user new to the store is skipped.
      if (stored && write.passwordChanged)
        if (auto ended = endSessionsLocked(write.account.username); !ended) return fail(ended.error());
      // Records the digests of the entry just written, for the comparison at the next import.
      Statement note(db_, "INSERT OR REPLACE INTO imported (username, entry_digest, password_digest) VALUES (?, ?, ?)");
      note.bind(1, write.account.username).bind(2, write.entryDigest).bind(3, write.passwordDigest);
      if (auto noted = done(note.step()); !noted) return fail(noted.error());
    }
    for (const auto& username : plan.removals)
      if (auto removed = removeAccountLocked(username); !removed) return fail(removed.error());
    // Written in the same transaction as the accounts, so a failed import does not leave the new
    // digest behind and the same file is tried again.
    Statement remember(db_, "INSERT OR REPLACE INTO meta (key, value) VALUES ('accounts_file', ?)");
    remember.bind(1, fileDigest);
    if (auto remembered = done(remember.step()); !remembered) return fail(remembered.error());
    // If COMMIT fails, the destructor still rolls back, since the transaction counts as
    // uncommitted.
    if (auto committed = transaction.commit(); !committed) return fail(committed.error());
    return true;
  }

  Result<std::string> startSession(const std::string& username, const SessionWindow& window) override {
    std::string token = newSessionToken();
    int64_t now = clock_();
    std::lock_guard lock(mutex_);
    // Old sessions are removed at sign-in, not by a timer. Until then an expired row may remain,
    // but sessionAccount filters it out by its expiry.
    Statement purge(db_, "DELETE FROM sessions WHERE expires_at <= ?");
    purge.bind(1, now);
    if (auto purged = done(purge.step()); !purged) return fail(purged.error());
    Statement insert(db_, "INSERT INTO sessions (token_sha256, username, expires_at, started_at) VALUES (?, ?, ?, ?)");
    // At now = 5000 with idleSeconds = 900 the session ends at 5900 unless renewed, and its start
    // is kept as 5000 for renewedSessionEnd.
    insert.bind(1, platform::sha256Hex(token)).bind(2, username).bind(3, now + window.idleSeconds).bind(4, now);
    if (auto inserted = done(insert.step()); !inserted) return fail(inserted.error());
    return token;
  }

  std::optional<Account> sessionAccount(const std::string& token, const SessionWindow& window) override {
    // The clock and the hash need no database, so they are done before the lock to keep it short.
    const int64_t now = clock_();
    const std::string digest = platform::sha256Hex(token);
    std::lock_guard lock(mutex_);
    Statement select(db_,
                     "SELECT a.username, a.role, a.badge, a.created_at, a.salt, a.hash, a.iterations, "
                     "s.expires_at, s.started_at "
                     "FROM sessions s JOIN accounts a ON a.username = s.username "
                     "WHERE s.token_sha256 = ? AND s.expires_at > ?");
    select.bind(1, digest).bind(2, now);
    // An unknown token, an expired session, a deleted account and a database error all end here,
    // with no way for the caller to tell them apart.
    if (select.step() != SQLITE_ROW) return std::nullopt;
    Account account = accountFrom(select);
    // A result of 0 means no renewal is due, which spares a write on that request. The arguments
    // are the current expiry and the start, columns 7 and 8 of the SELECT.
    if (int64_t until = renewedSessionEnd(select.integer(7), select.integer(8), now, window)) {
      Statement renew(db_, "UPDATE sessions SET expires_at = ? WHERE token_sha256 = ?");
      renew.bind(1, until).bind(2, digest);
      (void)renew.step();  // not renewed this time: the session still ends as before
    }
    return account;
  }

  void endSession(const std::string& token) override {
    std::lock_guard lock(mutex_);
    // Deleting a token that is not there succeeds with no change, so signing out twice is
    // harmless.
    Statement remove(db_, "DELETE FROM sessions WHERE token_sha256 = ?");
    remove.bind(1, platform::sha256Hex(token));
    (void)remove.step();
  }

  Result<int64_t> endSessions(const std::string& username) override {
    std::lock_guard lock(mutex_);
    return endSessionsLocked(username);
  }

  bool healthy() override {
    std::lock_guard lock(mutex_);
    // Reads a real table, so the file itself has to be usable, which a bare SELECT 1 would not
    // show. An empty table ends with SQLITE_DONE and counts as healthy too.
    Statement probe(db_, "SELECT 1 FROM accounts LIMIT 1");
    int code = probe.step();
    return code == SQLITE_ROW || code == SQLITE_DONE;
  }

 private:
  // BEGIN IMMEDIATE takes the write lock at once, so a second process waits at the start
  // instead of failing half-way; rolled back unless committed.
  class Transaction {
   public:
    explicit Transaction(sqlite3* db) : db_(db) {
      began_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~Transaction() {
      // Without a successful BEGIN there is nothing of ours to undo.
      if (began_ && !committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    bool began() const { return began_; }
    Status commit() {
      if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(fmt::format("database: {}", sqlite3_errmsg(db_)));
      // Set only after COMMIT succeeded, which turns the destructor's rollback off.
      committed_ = true;
      return {};
    }

   private:
    sqlite3* db_;
    bool began_ = false, committed_ = false;
  };

  // SQLite keeps one message per connection, so call this right after the failure, before another
  // statement replaces it.
  std::string error() const { return fmt::format("database: {}", sqlite3_errmsg(db_)); }

  std::optional<Account> accountLocked(const std::string& username) {
    // The formatted string lives until the end of this declaration, and by then SQLite has
    // compiled it.
    Statement select(db_, fmt::format("SELECT {} FROM accounts WHERE username = ?", kAccountColumns).c_str());
    select.bind(1, username);
    if (select.step() != SQLITE_ROW) return std::nullopt;
    return accountFrom(select);
  }

  Status putAccountLocked(const Account& account) {
    // REPLACE deletes the old row and inserts a new one, so a column left out of the list would
    // lose its value. All seven are bound here.
    Statement insert(
        db_, fmt::format("INSERT OR REPLACE INTO accounts ({}) VALUES (?, ?, ?, ?, ?, ?, ?)", kAccountColumns).c_str());
    insert.bind(1, account.username).bind(2, account.role).bind(3, account.badge).bind(4, account.createdAt);
    insert.bind(5, account.salt).bind(6, account.hash).bind(7, static_cast<int64_t>(account.iterations));
    return done(insert.step());
  }

  Result<int64_t> endSessionsLocked(const std::string& username) {
    Statement remove(db_, "DELETE FROM sessions WHERE username = ?");
    remove.bind(1, username);
    if (auto removed = done(remove.step()); !removed) return fail(removed.error());
    // sqlite3_changes counts the rows of the latest completed write on the connection, so it must
    // be read before the next one. Holding mutex_ keeps other threads from writing in between.
    return static_cast<int64_t>(sqlite3_changes(db_));
  }

  // Needs the caller's transaction, as both callers provide, so that the three deletes apply
  // together. The accounts delete comes last because the returned flag is taken from its change
  // count.
  Result<bool> removeAccountLocked(const std::string& username) {
    if (auto ended = endSessionsLocked(username); !ended) return fail(ended.error());
    Statement forget(db_, "DELETE FROM imported WHERE username = ?");
    forget.bind(1, username);
    if (auto forgotten = done(forget.step()); !forgotten) return fail(forgotten.error());
    Statement remove(db_, "DELETE FROM accounts WHERE username = ?");
    remove.bind(1, username);
    if (auto removed = done(remove.step()); !removed) return fail(removed.error());
    return sqlite3_changes(db_) > 0;
  }

  // Turns a step code into a Status. Pass the code straight from step(), because the error text is
  // read from the connection at this moment.
  Status done(int code) {
    if (code == SQLITE_DONE || code == SQLITE_ROW) return {};
    return fail(fmt::format("database: {}", sqlite3_errmsg(db_)));
  }

  sqlite3* db_;
  Clock clock_;
  std::mutex mutex_;
};

}  // namespace

// Chooses the store from the form of the path: a PostgreSQL URI goes to the other store, an empty
// path gives a database in memory that vanishes on close, and the rest is a file name. A failed
// exclusive create is ignored, as it is the normal case for a file that already exists.
Result<std::unique_ptr<AccountStore>> openAccountStore(const std::string& path, Clock clock) {
  if (isPostgresAddress(path)) return openPostgresAccountStore(path, std::move(clock));
  // The file holds password hashes: made readable by the server's user only. SQLite gives its
  // journal files the database file's mode.
  if (!path.empty())
    if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection; the store's mutex_ takes its place,
  // so the connection must not be used without it.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int opened = sqlite3_open_v2(path.empty() ? ":memory:" : path.c_str(), &db, flags, nullptr);
  // SQLite can leave a handle even when opening failed. It holds the error text, so the message is
  // built first and the handle closed after; without a handle the text comes from the result code.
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
  // Files made before sessions could be renewed have no start; those count from their old expiry.
  {
    // The table is asked for the column because SQLite has no ADD COLUMN IF NOT EXISTS. The
    // default of 0 below is also required: SQLite refuses a new NOT NULL column without a default
    // that is not null.
    Statement column(db, "SELECT 1 FROM pragma_table_info('sessions') WHERE name = 'started_at'");
    if (column.step() != SQLITE_ROW &&
        sqlite3_exec(db, "ALTER TABLE sessions ADD COLUMN started_at INTEGER NOT NULL DEFAULT 0", nullptr, nullptr,
                     nullptr) != SQLITE_OK)
      return failure("schema");
  }
  // An empty clock means the system time; passing one lets a caller control when sessions expire.
  if (!clock) clock = [] { return unixNow(); };
  return std::unique_ptr<AccountStore>(std::make_unique<SqliteAccountStore>(db, std::move(clock)));
}

}  // namespace dv::server
