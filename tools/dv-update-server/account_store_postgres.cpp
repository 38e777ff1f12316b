// The account store in PostgreSQL, for several hosts behind one load balancer. One connection per
// process, used under a mutex and reopened when the server dropped it. Sessions are kept by the
// SHA-256 of their token, as in the SQLite store.
#include <libpq-fe.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "account_store.h"
#include "core/text.h"
#include "platform/crypto.h"

namespace dv::server {

namespace {

// Every process creates the tables on start; the lock keeps two from racing in the catalog.
constexpr const char* kSchema = R"SQL(
SELECT pg_advisory_xact_lock(72616901);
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
  expires_at BIGINT NOT NULL,
  started_at BIGINT NOT NULL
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

// The insert and the update are one statement, so no read is needed first and two processes
// writing the same username cannot collide on the primary key. EXCLUDED is the row that was
// refused; created_at is overwritten too, so callers must pass the value they want kept.
constexpr const char* kUpsertAccount =
    "INSERT INTO accounts (username, role, badge, created_at, salt, hash, iterations) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7::integer) ON CONFLICT (username) DO UPDATE SET role = EXCLUDED.role, "
    "badge = EXCLUDED.badge, created_at = EXCLUDED.created_at, salt = EXCLUDED.salt, hash = EXCLUDED.hash, "
    "iterations = EXCLUDED.iterations";

// One result, cleared on every path.
class Rows {
 public:
  // Takes ownership of the result. A null one is fine: libpq reports it as a fatal error, so ok()
  // is false, and PQclear ignores it.
  explicit Rows(PGresult* result) : result_(result) {}
  ~Rows() { PQclear(result_); }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  // A write answers PGRES_COMMAND_OK and a SELECT PGRES_TUPLES_OK, even with no rows. So true
  // means the statement ran, not that it found something; readers check count() as well.
  bool ok() const {
    auto status = PQresultStatus(result_);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }
  int count() const { return PQntuples(result_); }
  std::string text(int row, int column) const { return PQgetvalue(result_, row, column); }
  // Results arrive as text. std::stoll throws on text that is not a number, so use this for
  // integer columns declared NOT NULL.
  int64_t integer(int row, int column) const { return std::stoll(text(row, column)); }
  // libpq gives the affected row count as a string, empty for statements that have none, which
  // atoll turns into 0.
  int64_t changed() const { return std::atoll(PQcmdTuples(result_)); }

 private:
  PGresult* result_;
};

// Reads by position: columns 0 to 6 must be username, role, badge, created_at, salt, hash,
// iterations in that order. Both SELECTs that feed it keep this order, and sessionAccount puts its
// own two columns after them.
Account accountFrom(const Rows& rows, int row) {
  Account account;
  account.username = rows.text(row, 0);
  account.role = rows.text(row, 1);
  account.badge = rows.text(row, 2);
  account.createdAt = rows.text(row, 3);
  account.salt = rows.text(row, 4);
  account.hash = rows.text(row, 5);
  account.iterations = static_cast<int>(rows.integer(row, 6));
  return account;
}

// Public methods take mutex_ and then use the private helpers, which expect it to be held. The
// mutex is not recursive, so a helper that called a public method would deadlock. Transactions are
// opened by removeAccount and importAccounts alone; other statements commit by themselves.
class PostgresAccountStore final : public AccountStore {
 public:
  PostgresAccountStore(PGconn* connection, Clock clock) : connection_(connection), clock_(std::move(clock)) {}
  ~PostgresAccountStore() override { PQfinish(connection_); }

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
    // If BEGIN fails there is no transaction to end, so this is a plain fail. From here on an
    // early return has to end the transaction, or the shared connection would carry it into the
    // next caller's statements.
    if (auto began = command("BEGIN"); !began) return fail(began.error());
    auto removed = removeAccountLocked(username);
    if (!removed) return rollback(removed.error());
    // PostgreSQL answers COMMIT in an aborted transaction with a rollback and no error, so a
    // failed statement must be caught before this point and not left for COMMIT to report.
    if (auto committed = command("COMMIT"); !committed) return fail(committed.error());
    return removed;
  }

  Result<bool> importAccounts(const std::vector<Account>& accounts, const std::string& fileDigest) override {
    std::lock_guard lock(mutex_);
    if (auto began = command("BEGIN"); !began) return fail(began.error());
    // Two servers starting together import one after the other; the second finds nothing to do.
    if (auto locked = command("SELECT pg_advisory_xact_lock(72616902)"); !locked) return rollback(locked.error());
    // Read after the lock is granted: at the default isolation level each statement sees what was
    // committed before it, so the digest left by a server that imported meanwhile is visible here.
    Rows last(query("SELECT value FROM meta WHERE key = 'accounts_file'", {}));
    // The argument is evaluated before rollback() runs, so the message is copied before ROLLBACK
    // replaces it on the connection.
    if (!last.ok()) return rollback(error());
    if (last.count() == 1 && last.text(0, 0) == fileDigest) {
      (void)command("ROLLBACK");
      // False means the file is the one imported last and nothing was written. The ROLLBACK above
      // also releases the advisory lock.
      return false;
    }
    // What the last import recorded for each username, for planImport to compare with the new
    // file. It is moved into the call and must not be read afterwards.
    ImportedDigests before;
    {
      Rows rows(query("SELECT username, entry_digest, password_digest FROM imported", {}));
      if (!rows.ok()) return rollback(error());
      for (int i = 0; i < rows.count(); ++i) before[rows.text(i, 0)] = {rows.text(i, 1), rows.text(i, 2)};
    }
    auto plan = planImport(accounts, std::move(before));
    for (auto& write : plan.writes) {
      // Read before the write, since merged() needs the stored row and the session check below
      // needs to know whether the account existed already.
      auto stored = accountLocked(write.account.username);
      if (auto put = putAccountLocked(write.merged(stored)); !put) return rollback(put.error());
      // A changed password signs the user out everywhere. An account that was not stored before is
      // left out of this.
      if (stored && write.passwordChanged)
        if (auto ended = endSessionsLocked(write.account.username); !ended) return rollback(ended.error());
      Rows note(
          query("INSERT INTO imported (username, entry_digest, password_digest) VALUES ($1, $2, $3) "
                "ON CONFLICT (username) DO UPDATE SET entry_digest = EXCLUDED.entry_digest, "
                "password_digest = EXCLUDED.password_digest",
                {write.account.username, write.entryDigest, write.passwordDigest}));
      if (!note.ok()) return rollback(error());
    }
    // removeAccountLocked also deletes the user's row in imported, so the digests and the accounts
    // stay in step.
    for (const auto& username : plan.removals)
      if (auto removed = removeAccountLocked(username); !removed) return rollback(removed.error());
    // The file's digest commits together with the accounts. After a failure the old digest is
    // still there, so the next import of the same file does the work again instead of returning
    // early.
    Rows remember(
        query("INSERT INTO meta (key, value) VALUES ('accounts_file', $1) "
              "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
              {fileDigest}));
    if (!remember.ok()) return rollback(error());
    if (auto committed = command("COMMIT"); !committed) return fail(committed.error());
    return true;
  }

  Result<std::string> startSession(const std::string& username, const SessionWindow& window) override {
    std::string token = newSessionToken();
    int64_t now = clock_();
    std::lock_guard lock(mutex_);
    // Expired rows are cleared at each sign-in. The bound matches the lookup in sessionAccount,
    // which wants expires_at > now: a session ending at 1000 is refused and removable when the
    // clock says 1000.
    Rows purge(query("DELETE FROM sessions WHERE expires_at <= $1::bigint", {std::to_string(now)}));
    if (!purge.ok()) return fail(error());
    // With now = 1000 and idleSeconds = 600 the row gets expires_at 1600 and started_at 1000. The
    // start stays fixed while renewals move the expiry.
    Rows insert(
        query("INSERT INTO sessions (token_sha256, username, expires_at, started_at) "
              "VALUES ($1, $2, $3::bigint, $4::bigint)",
              {platform::sha256Hex(token), username, std::to_string(now + window.idleSeconds), std::to_string(now)}));
    if (!insert.ok()) return fail(error());
    // The caller gets the token itself; the table holds its hash, so it cannot be read back later.
    return token;
  }

  std::optional<Account> sessionAccount(const std::string& token, const SessionWindow& window) override {
    const int64_t now = clock_();
    const std::string digest = platform::sha256Hex(token);
    std::lock_guard lock(mutex_);
    // The inner join drops a session whose account no longer exists. Columns 7 and 8 are the
    // expiry and the start used for the renewal below.
    Rows rows(
        query("SELECT a.username, a.role, a.badge, a.created_at, a.salt, a.hash, a.iterations, "
              "s.expires_at, s.started_at FROM sessions s JOIN accounts a ON a.username = s.username "
              "WHERE s.token_sha256 = $1 AND s.expires_at > $2::bigint",
              {digest, std::to_string(now)}));
    // An unknown token, an expired session and a failed query all give the same empty answer.
    if (!rows.ok() || rows.count() != 1) return std::nullopt;
    Account account = accountFrom(rows, 0);
    // Zero means the expiry stays as it is; another value is the new one to store. The result of
    // the UPDATE is ignored, because the session was valid at this moment whether or not it could
    // be extended.
    if (int64_t until = renewedSessionEnd(rows.integer(0, 7), rows.integer(0, 8), now, window))
      Rows(query("UPDATE sessions SET expires_at = $1::bigint WHERE token_sha256 = $2",
                 {std::to_string(until), digest}));
    return account;
  }

  void endSession(const std::string& token) override {
    std::lock_guard lock(mutex_);
    // The temporary frees the result at once. An unknown token deletes nothing, and a failure is
    // not reported.
    Rows(query("DELETE FROM sessions WHERE token_sha256 = $1", {platform::sha256Hex(token)}));
  }

  Result<int64_t> endSessions(const std::string& username) override {
    std::lock_guard lock(mutex_);
    return endSessionsLocked(username);
  }

  bool healthy() override {
    std::lock_guard lock(mutex_);
    // A real round trip to the server. As it goes through query(), a check made after a drop was
    // noticed also tries to reconnect.
    return Rows(query("SELECT 1", {})).ok();
  }

 private:
  std::string error() const { return fmt::format("database: {}", trimSpace(PQerrorMessage(connection_))); }

  // A statement with text parameters. A connection the server dropped is reopened once first.
  PGresult* query(const char* sql, const std::vector<std::string>& parameters) {
    // libpq marks a connection bad once an operation on it has failed, so the statement that meets
    // the drop still returns its error and the next one reconnects. PQreset blocks, with mutex_
    // held.
    if (PQstatus(connection_) != CONNECTION_OK) PQreset(connection_);
    std::vector<const char*> values;
    // These pointers borrow from `parameters`, which outlives the blocking call below.
    for (const auto& parameter : parameters) values.push_back(parameter.c_str());
    // Null types let the server infer them from the SQL and its casts; null lengths and formats
    // mean C strings. The final 0 asks for text results, which Rows::integer relies on.
    // PQexecParams accepts a single statement per call.
    return PQexecParams(connection_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
  }

  Status command(const char* sql) {
    Rows rows(query(sql, {}));
    if (!rows.ok()) return fail(error());
    return {};
  }

  // Ends the open transaction, and fails with `cause`.
  std::unexpected<Error> rollback(Error cause) {
    (void)command("ROLLBACK");
    return fail(std::move(cause));
  }
  std::unexpected<Error> rollback(std::string cause) { return rollback(Error(std::move(cause))); }

  std::optional<Account> accountLocked(const std::string& username) {
    Rows rows(
        query("SELECT username, role, badge, created_at, salt, hash, iterations FROM accounts WHERE username = $1",
              {username}));
    if (!rows.ok() || rows.count() != 1) return std::nullopt;
    return accountFrom(rows, 0);
  }

  Status putAccountLocked(const Account& account) {
    Rows rows(query(kUpsertAccount, {account.username, account.role, account.badge, account.createdAt, account.salt,
                                     account.hash, std::to_string(account.iterations)}));
    if (!rows.ok()) return fail(error());
    return {};
  }

  Result<int64_t> endSessionsLocked(const std::string& username) {
    Rows rows(query("DELETE FROM sessions WHERE username = $1", {username}));
    if (!rows.ok()) return fail(error());
    return rows.changed();
  }

  // Opens no transaction, so callers must hold one for the three deletes to succeed or fail
  // together. The tables have no foreign keys, hence the explicit deletes. The answer tells
  // whether the accounts row existed, whatever the other two removed.
  Result<bool> removeAccountLocked(const std::string& username) {
    if (auto ended = endSessionsLocked(username); !ended) return fail(ended.error());
    Rows forget(query("DELETE FROM imported WHERE username = $1", {username}));
    if (!forget.ok()) return fail(error());
    Rows removed(query("DELETE FROM accounts WHERE username = $1", {username}));
    if (!removed.ok()) return fail(error());
    return removed.changed() > 0;
  }

  PGconn* connection_;
  // Gives the time in seconds, as the session windows are added to it directly.
  Clock clock_;
  std::mutex mutex_;
};

}  // namespace

// Matches the URI forms only. A libpq keyword string such as "host=db dbname=x" gives false, and
// openAccountStore then takes it for a file path.
bool isPostgresAddress(const std::string& path) {
  return path.starts_with("postgresql://") || path.starts_with("postgres://");
}

Result<std::unique_ptr<AccountStore>> openPostgresAccountStore(const std::string& address, Clock clock) {
  // Null comes back only when memory runs out. A failed connection is still an object that holds
  // the error text and must be finished.
  PGconn* connection = PQconnectdb(address.c_str());
  auto failure = [&](std::string_view step) {
    // The address may hold a password: only the cause is told.
    std::string message = fmt::format("database (PostgreSQL): {}: {}", step,
                                      connection ? trimSpace(PQerrorMessage(connection)) : "out of memory");
    // Comes after the message is built, because the error text belongs to the connection.
    PQfinish(connection);
    return fail(message);
  };
  if (!connection || PQstatus(connection) != CONNECTION_OK) return failure("connect");
  // PQexec takes several statements in one string. The explicit BEGIN and COMMIT hold the schema's
  // advisory lock until all tables and indexes exist.
  PGresult* schema = PQexec(connection, (std::string("BEGIN;") + kSchema + "COMMIT;").c_str());
  // PQexec returns the last result and stops at the first error, so success here covers the whole
  // script. After an error, closing the connection ends the open transaction.
  bool created = PQresultStatus(schema) == PGRES_COMMAND_OK;
  PQclear(schema);
  if (!created) return failure("schema");
  if (!clock) clock = [] { return unixNow(); };
  // The store now owns the connection and finishes it in its destructor.
  return std::unique_ptr<AccountStore>(std::make_unique<PostgresAccountStore>(connection, std::move(clock)));
}

}  // namespace dv::server
