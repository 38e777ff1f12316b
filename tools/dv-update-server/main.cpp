// dv-update-server: serves a release repository written by dv-release.
//   dv-update-server --repo DIR [--listen 127.0.0.1:8790] [--accounts FILE] [--db FILE]
//                    [--require-auth] [--no-direct-routes] [--tls-cert PEM --tls-key PEM] [--quiet]
//                    [--trusted-proxy ADDR]... [--hash-iterations N]
// --trusted-proxy: a reverse proxy's address, whose X-Forwarded-For names the client for the
// sign-in limits. --hash-iterations: PBKDF2 rounds of new and rehashed passwords (default 600000).
// Accounts and sessions live in the SQLite file given by --db (default: DIR.db beside the
// repository), which several server processes on one host may share, or in PostgreSQL with
// --db postgresql://USER@HOST:PORT/DATABASE, which servers on several hosts share; --accounts adds the users of an
// accounts file to it at start, when the file changed since the last import.
//   dv-update-server add-account --accounts FILE --username NAME [--role R] [--badge B]
//                    (password read from standard input)
//   dv-update-server remove-account | end-sessions | set-password (--db FILE | --repo DIR)
//                    --username NAME [--accounts FILE]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "update_server.h"

using namespace dv;

namespace {

server::UpdateServer* running = nullptr;

void onSignal(int) {
  if (running) running->stop();
}

int usage() {
  std::fputs(
      "usage: dv-update-server --repo DIR [--listen HOST:PORT] [--accounts FILE] [--db FILE] [--require-auth]\n"
      "                        [--no-direct-routes] [--tls-cert PEM --tls-key PEM] [--quiet]\n"
      "                        [--trusted-proxy ADDR]... [--hash-iterations N]\n"
      "       dv-update-server add-account --accounts FILE --username NAME [--role R] [--badge B] < password\n"
      "       (add-account and set-password take --hash-iterations N as well)\n"
      "       dv-update-server remove-account (--db FILE | --repo DIR) --username NAME [--accounts FILE]\n"
      "       dv-update-server end-sessions (--db FILE | --repo DIR) --username NAME\n"
      "       dv-update-server set-password (--db FILE | --repo DIR) --username NAME [--accounts FILE] < password\n",
      stderr);
  return 2;
}

// "--name value" or "--name=value".
bool takeValue(const std::vector<std::string>& args, size_t& i, const std::string& name, std::string& out) {
  const std::string& arg = args[i];
  if (arg == name && i + 1 < args.size()) {
    out = args[++i];
    return true;
  }
  if (arg.rfind(name + "=", 0) == 0) {
    out = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

// The accounts file, or an empty one when there is none; none when it is not an accounts file.
std::optional<Json> readAccountsFile(const std::string& file) {
  std::ifstream in(file);
  if (!in) return Json{{"users", Json::array()}};
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object() || !(*parsed)["users"].is_array()) {
    std::fprintf(stderr, "dv-update-server: %s is not an accounts file\n", file.c_str());
    return std::nullopt;
  }
  return *parsed;
}

// Replaces the file at once; it holds password hashes, so only its owner may read it.
bool writeAccountsFile(const std::string& file, const Json& accounts) {
  std::string temporary = file + ".tmp";
  std::string text = writeJson(accounts, {.indent = 2}) + "\n";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool written = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
                 ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!written || std::rename(temporary.c_str(), file.c_str()) != 0) {
    std::fprintf(stderr, "dv-update-server: cannot write %s\n", file.c_str());
    return false;
  }
  return true;
}

// Drops `username` from the file's users; whether it was there.
bool dropUser(Json& accounts, const std::string& username) {
  auto& users = accounts["users"];
  size_t before = users.size();
  for (auto it = users.begin(); it != users.end();)
    it = (it->value("username", "") == username) ? users.erase(it) : it + 1;
  return users.size() != before;
}

// "--hash-iterations N": at least 1000.
bool takeIterations(const std::vector<std::string>& args, size_t& i, int& iterations, bool& bad) {
  std::string text;
  if (!takeValue(args, i, "--hash-iterations", text)) return false;
  iterations = std::atoi(text.c_str());
  bad = bad || iterations < 1000;
  return true;
}

std::optional<std::string> readPassword() {
  std::string password;
  std::getline(std::cin, password);
  if (password.size() < 6) {
    std::fputs("dv-update-server: the password must have at least 6 characters\n", stderr);
    return std::nullopt;
  }
  return password;
}

int addAccount(const std::vector<std::string>& args) {
  std::string file, username, role = "tester", badge = "ЗБТ";
  int iterations = server::kHashIterations;
  bool bad = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (takeValue(args, i, "--accounts", file) || takeValue(args, i, "--username", username) ||
        takeValue(args, i, "--role", role) || takeValue(args, i, "--badge", badge) ||
        takeIterations(args, i, iterations, bad))
      continue;
    return usage();
  }
  if (file.empty() || username.empty() || bad) return usage();
  auto password = readPassword();
  if (!password) return 1;
  auto accounts = readAccountsFile(file);
  if (!accounts) return 1;
  dropUser(*accounts, username);
  (*accounts)["users"].push_back(Json::parse(server::makeAccountJson(username, *password, role, badge, iterations)));
  return writeAccountsFile(file, *accounts) ? 0 : 1;
}

// remove-account, end-sessions and set-password: on the store (and, with --accounts, on the
// file as well, so that a later import agrees). A changed password ends the account's sessions.
int manageAccount(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  std::string repository, database, file, username;
  int iterations = server::kHashIterations;
  bool bad = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (takeValue(args, i, "--repo", repository) || takeValue(args, i, "--db", database) ||
        takeValue(args, i, "--accounts", file) || takeValue(args, i, "--username", username) ||
        takeIterations(args, i, iterations, bad))
      continue;
    return usage();
  }
  if (username.empty() || (database.empty() && repository.empty()) || bad) return usage();
  if (database.empty()) database = server::defaultDatabasePath(repository);
  auto opened = server::openAccountStore(database, {});
  if (!opened) {
    std::fprintf(stderr, "dv-update-server: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto& store = **opened;
  auto report = [](const char* what, const auto& result) {
    if (result) return true;
    std::fprintf(stderr, "dv-update-server: %s: %s\n", what, result.error().message().c_str());
    return false;
  };
  if (command == "end-sessions") {
    auto ended = store.endSessions(username);
    if (!report("end-sessions", ended)) return 1;
    std::printf("%lld sessions ended\n", static_cast<long long>(*ended));
    return 0;
  }
  std::optional<Json> accounts;
  if (!file.empty()) {
    accounts = readAccountsFile(file);
    if (!accounts) return 1;
  }
  if (command == "remove-account") {
    auto removed = store.removeAccount(username);
    if (!report("remove-account", removed)) return 1;
    bool inFile = accounts && dropUser(*accounts, username);
    if (inFile && !writeAccountsFile(file, *accounts)) return 1;
    if (!*removed && !inFile) {
      std::fprintf(stderr, "dv-update-server: no account %s\n", username.c_str());
      return 1;
    }
    return 0;
  }
  auto account = store.account(username);
  if (!account) {
    std::fprintf(stderr, "dv-update-server: no account %s\n", username.c_str());
    return 1;
  }
  auto password = readPassword();
  if (!password) return 1;
  Json made = Json::parse(server::makeAccountJson(username, *password, account->role, account->badge, iterations));
  account->salt = made["salt"];
  account->hash = made["hash"];
  account->iterations = made["iterations"];
  if (!report("set-password", store.putAccount(*account)) || !report("set-password", store.endSessions(username)))
    return 1;
  if (accounts) {
    made["createdAt"] = account->createdAt;
    for (auto& user : (*accounts)["users"])
      if (user.value("username", "") == username) user = made;
    if (!writeAccountsFile(file, *accounts)) return 1;
  }
  return 0;
}

}  // namespace

// An exception nothing caught is a bug: the crash report it ends with is wanted, not a quiet exit.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "add-account") return addAccount(args);
  if (!args.empty() && (args[0] == "remove-account" || args[0] == "end-sessions" || args[0] == "set-password"))
    return manageAccount(args);

  server::ServerOptions options;
  std::string listen = "127.0.0.1:8790", proxy;
  for (size_t i = 0; i < args.size(); ++i) {
    if (takeValue(args, i, "--trusted-proxy", proxy)) {
      options.trustedProxies.push_back(proxy);
      continue;
    }
    bool bad = false;
    if (takeIterations(args, i, options.hashIterations, bad)) {
      if (bad) return usage();
      continue;
    }
    if (takeValue(args, i, "--repo", options.repository) || takeValue(args, i, "--listen", listen) ||
        takeValue(args, i, "--accounts", options.accountsFile) || takeValue(args, i, "--db", options.database) ||
        takeValue(args, i, "--tls-cert", options.tlsCertificate) || takeValue(args, i, "--tls-key", options.tlsKey))
      continue;
    if (args[i] == "--require-auth")
      options.requireAuth = true;
    else if (args[i] == "--no-direct-routes")
      options.directRoutes = false;
    else if (args[i] == "--quiet")
      options.quiet = true;
    else
      return usage();
  }
  if (options.repository.empty() || options.tlsCertificate.empty() != options.tlsKey.empty()) return usage();
  if (options.database.empty()) options.database = server::defaultDatabasePath(options.repository);
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return usage();
  std::string host = listen.substr(0, colon);
  int port = std::atoi(listen.substr(colon + 1).c_str());

  server::UpdateServer server(options);
  auto bound = server.bind(host, port);
  if (!bound) {
    std::fprintf(stderr, "dv-update-server: %s\n", bound.error().message().c_str());
    return 1;
  }
  running = &server;
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::printf("%s\n", server.origin().c_str());
  std::fflush(stdout);
  server.serve();
  return 0;
}
