// dv-update-server: serves a release repository written by dv-release.
//   dv-update-server --repo DIR [--listen 127.0.0.1:8790] [--accounts FILE] [--db FILE]
//                    [--require-auth] [--no-direct-routes] [--tls-cert PEM --tls-key PEM] [--quiet]
//                    [--trusted-proxy ADDR]... [--hash-iterations N]
// --trusted-proxy: a reverse proxy's address, whose X-Forwarded-For names the client for the
// sign-in limits. --hash-iterations: PBKDF2 rounds of new and rehashed passwords (default 600000).
// Accounts and sessions live in the SQLite file given by --db (default: DIR.db beside the
// repository), which several server processes may share; --accounts adds the users of an
// accounts file to it at start.
//   dv-update-server add-account --accounts FILE --username NAME [--role R] [--badge B]
//                    (password read from standard input)
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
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
      "       dv-update-server add-account --accounts FILE --username NAME [--role R] [--badge B] < password\n",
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

int addAccount(const std::vector<std::string>& args) {
  std::string file, username, role = "tester", badge = "ЗБТ";
  for (size_t i = 1; i < args.size(); ++i) {
    if (takeValue(args, i, "--accounts", file) || takeValue(args, i, "--username", username) ||
        takeValue(args, i, "--role", role) || takeValue(args, i, "--badge", badge))
      continue;
    return usage();
  }
  if (file.empty() || username.empty()) return usage();
  std::string password;
  std::getline(std::cin, password);
  if (password.size() < 6) {
    std::fputs("dv-update-server: the password must have at least 6 characters\n", stderr);
    return 1;
  }
  Json accounts = Json{{"users", Json::array()}};
  if (std::ifstream in(file); in) {
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto parsed = parseJson(text);
    if (!parsed || !parsed->is_object()) {
      std::fprintf(stderr, "dv-update-server: %s is not an accounts file\n", file.c_str());
      return 1;
    }
    accounts = *parsed;
  }
  auto& users = accounts["users"];
  for (auto it = users.begin(); it != users.end();)
    it = (it->value("username", "") == username) ? users.erase(it) : it + 1;
  users.push_back(Json::parse(server::makeAccountJson(username, password, role, badge)));
  std::string temporary = file + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << writeJson(accounts, {.indent = 2}) << "\n";
    if (!out) {
      std::fprintf(stderr, "dv-update-server: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  std::rename(temporary.c_str(), file.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "add-account") return addAccount(args);

  server::ServerOptions options;
  std::string listen = "127.0.0.1:8790", iterations, proxy;
  for (size_t i = 0; i < args.size(); ++i) {
    if (takeValue(args, i, "--trusted-proxy", proxy)) {
      options.trustedProxies.push_back(proxy);
      continue;
    }
    if (takeValue(args, i, "--hash-iterations", iterations)) {
      options.hashIterations = std::atoi(iterations.c_str());
      if (options.hashIterations < 1000) return usage();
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
