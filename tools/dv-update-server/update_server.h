// The reference update server: serves a release repository written by dv-release, with
// accounts, both route forms and ranged file downloads. Used by makers, the demo and tests.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account_store.h"
#include "core/error.h"
#include "http_front.h"
#include "sign_in_guard.h"

namespace dv::server {

// PBKDF2-SHA256 rounds for passwords, as current guidance has it.
inline constexpr int kHashIterations = 600'000;

struct ServerOptions {
  std::string repository;                           // folder written by dv-release
  std::string accountsFile;                         // users with salted password hashes, imported at start when changed
  std::string database;                             // SQLite file of accounts and sessions; empty: in memory
  int64_t sessionLifetimeSeconds = 30 * 24 * 3600;  // past a session's last use
  int64_t sessionMaxLifetimeSeconds = 90 * 24 * 3600;  // past its sign-in, however often used
  Clock clock;                                         // unix seconds; empty: the system's
  bool requireAuth = false;                            // manifests and game files need a signed-in session
  bool directRoutes = true;                            // false: only the "/api.php?r=" form answers
  std::string tlsCertificate;                          // PEM; with tlsKey, serve HTTPS
  std::string tlsKey;
  bool quiet = false;  // no request log
  FrontOptions front;  // request limits, deadlines and workers of plain HTTP (HTTPS: the library's own)
  // PBKDF2-SHA256 rounds of new and rehashed passwords; a sign-in with a hash of fewer rounds
  // stores a new one. Tests lower it.
  int hashIterations = kHashIterations;
  SignInLimits signInLimits;
  // Peers whose X-Forwarded-For names the client (the reverse proxy in front).
  std::vector<std::string> trustedProxies;
  // Called for every request with its method and route (tests count what clients fetch).
  std::function<void(const std::string& method, const std::string& route)> onRequest;
  // Called with the route and the size of each piece of a published file's body as it is sent
  // (tests count the bytes a client fetched, whole or by range).
  std::function<void(const std::string& route, int64_t bytes)> onFileBytes;
};

class UpdateServer {
 public:
  explicit UpdateServer(ServerOptions options);
  ~UpdateServer();

  // Binds host:port (port 0: the system chooses); returns the bound port. Fails also when the
  // account store could not be opened.
  Result<int> bind(const std::string& host, int port);
  // Serves until stop(); blocks.
  bool serve();
  void stop();
  std::string origin() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The database beside the repository folder: "<repository>.db".
std::string defaultDatabasePath(const std::string& repository);

// An account record for the accounts file, with a fresh salt.
std::string makeAccountJson(const std::string& username, const std::string& password, const std::string& role,
                            const std::string& badge, int iterations = kHashIterations);

}  // namespace dv::server
