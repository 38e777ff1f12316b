/*
 * Serves a release repository over plain HTTP or TLS: JSON answers for health, news, sign-in and
 * sessions, and files streamed from disk. The Impl constructor sets up the HTTP library, opens the
 * account store and keeps a failure for bind() to report, so the order of calls is construct,
 * bind(), serve(), stop(). Requests pass through handle(), which reduces both route forms to one,
 * and then routeRequest(), which picks the answer. With plain HTTP a front sits before the library
 * and uses laneOf() to keep slow work apart from short answers. A watcher thread shares the store
 * and an atomic flag with the request handlers. The free functions after the class plan account
 * imports and compute session ends, tokens and account records.
 */
#include "update_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/crypto.h"

namespace dv::server {

namespace fs = std::filesystem;

namespace {

// Bounds the buffer of one provider call, so a transfer needs at most 256 KiB here at a time
// however large the file is.
constexpr size_t kChunk = 256 * 1024;
// Set as the payload limit for all routes, since sign-in is the only one that reads a body.
constexpr size_t kMaxLoginBody = 16 * 1024;

// The part of an account a client gets to see. Salt, hash and rounds must stay out of it. An empty
// creation date is left out rather than sent as an empty string.
Json userJson(const Account& account) {
  Json user = Json::object();
  user["username"] = account.username;
  user["role"] = account.role;
  user["badge"] = account.badge;
  if (!account.createdAt.empty()) user["createdAt"] = account.createdAt;
  return user;
}

void sendJson(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(writeJson(body) + "\n", "application/json; charset=utf-8");
}

// Only fills in the response; the handler goes on running. Callers therefore write "return
// sendError(...)", or a later answer would overwrite this one.
void sendError(httplib::Response& response, int status, const std::string& message) {
  sendJson(response, status, Json{{"error", message}});
}

// The extension is lowered first, so "A.JPG" is image/jpeg. An unknown or missing extension
// becomes a plain byte stream.
std::string contentTypeFor(const fs::path& path) {
  std::string ext = asciiLowerString(path.extension().string());
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

// A name is one plain path element: no separators, no parent references.
bool plainName(std::string_view name) {
  // Only the exact names "." and ".." are refused, so "a..b" passes. The NUL needs its own search
  // because the separator list is a C string, which would end at it.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// How long a cache may keep an answer: content-named files never change; the rest is asked
// again each time (a manifest names the files of its day).
enum class Caching { Revalidate, Immutable };

// Day and month names come from tables, since HTTP wants English ones whatever the locale. The
// Unix epoch gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpDate(fs::file_time_type time) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The epoch of file_clock differs between platforms, so the time is moved to the system clock
  // first. floor then drops the fraction of a second, which the HTTP format cannot hold.
  auto instant = floor<seconds>(file_clock::to_sys(time));
  auto day = floor<days>(instant);
  year_month_day date{day};
  hh_mm_ss clock{instant - day};
  // c_encoding() counts from Sunday as 0, which is the order of kDays. Months count from 1, hence
  // the minus one.
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[weekday{day}.c_encoding()],
                     static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

// Streams a file from disk, in chunks, with Range support from the library, and the validators
// and cache rules a proxy or CDN in front keeps it by.
void sendFile(const httplib::Request& request, httplib::Response& response, const fs::path& path,
              Caching caching = Caching::Revalidate, std::function<void(int64_t)> onBytes = nullptr) {
  std::error_code error;
  // With an error_code a missing file becomes a 404 instead of an exception. The test for a
  // regular file then turns folders away.
  auto size = fs::file_size(path, error);
  if (error || !fs::is_regular_file(path)) return sendError(response, 404, "not found");
  auto modified = fs::last_write_time(path, error);
  auto stamp =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(modified).time_since_epoch())
          .count();
  // Size and modification time in hex, with the quotes as part of the tag: 4096 bytes and a stamp
  // of 255 give "1000-ff". Rewriting a file changes its tag without the content having to be read.
  std::string tag = fmt::format("\"{:x}-{:x}\"", size, static_cast<uint64_t>(stamp));
  response.set_header("ETag", tag);
  response.set_header("Last-Modified", httpDate(modified));
  response.set_header("Cache-Control",
                      caching == Caching::Immutable ? "public, max-age=31536000, immutable" : "no-cache");
  response.set_header("Accept-Ranges", "bytes");
  // Stands after the headers are set, so a 304 carries the validators and cache rules too. The
  // comparison includes the quotes.
  if (request.get_header_value("If-None-Match") == tag) {
    response.status = 304;
    return;
  }
  // A range that starts at or past the end cannot be satisfied.
  if (!request.ranges.empty() && request.ranges[0].first >= 0 &&
      static_cast<uint64_t>(request.ranges[0].first) >= size) {
    response.status = 416;
    response.set_header("Content-Range", fmt::format("bytes */{}", size));
    return;
  }
  // The provider runs after this function has returned and is held in a std::function, which must
  // be copyable. A stream is not, so it is shared.
  auto stream = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*stream) return sendError(response, 404, "not found");
  response.set_content_provider(
      size, contentTypeFor(path),
      [stream, onBytes = std::move(onBytes)](size_t offset, size_t length, httplib::DataSink& sink) {
        // The library asks again for what is left, so returning less than `length` is fine.
        std::vector<char> buffer(std::min(length, kChunk));
        // A read that hits the end of the file sets the fail bit, and seekg does nothing while
        // that is set.
        stream->clear();
        // Each call seeks for itself, because with ranges the offset need not start at zero or
        // follow on from the last piece.
        stream->seekg(static_cast<std::streamoff>(offset));
        stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        auto got = stream->gcount();
        // Nothing to read here means the file became shorter after its size was announced, or the
        // read failed. Returning false ends the transfer, as the promised length can no longer be
        // met.
        if (got <= 0) return false;
        if (onBytes) onBytes(got);
        return sink.write(buffer.data(), static_cast<size_t>(got));
      });
}

// Both header forms are accepted and X-DV-Token wins when both are present. The scheme "Bearer "
// is seven characters, so "Bearer abc" gives "abc". An empty result means no token.
std::string bearerToken(const httplib::Request& request) {
  std::string token = request.get_header_value("X-DV-Token");
  if (!token.empty()) return token;
  std::string authorization = request.get_header_value("Authorization");
  if (authorization.rfind("Bearer ", 0) == 0) return authorization.substr(7);
  return {};
}

// The lane of a request: hashing and file streams never make the short API answers wait.
Lane laneOf(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  std::string route(path);
  if (path == "/api.php") {
    std::string_view query = target.size() > path.size() ? target.substr(path.size() + 1) : std::string_view();
    route.clear();
    // Walks the query one parameter at a time. In "x=1&r=/api/v1/auth/login" the first piece ends
    // at 3, the next starts at 4 with "r=", and its decoded value makes this the Login lane. The
    // last piece has no "&", so its end is cut to the query's size.
    for (size_t at = 0; at <= query.size();) {
      size_t end = std::min(query.find('&', at), query.size());
      if (query.substr(at, 2) == "r=") route = unescapePercent(query.substr(at + 2, end - at - 2));
      at = end + 1;
    }
    // The same completion as in handle(): "r=api/v1/health" and "r=/api/v1/health" are one route.
    if (route.empty() || route[0] != '/') route = "/" + route;
  }
  // Must come before the "/api/v1/auth/" prefix below, which would put the hashing among the short
  // API answers.
  if (route == "/api/v1/auth/login") return Lane::Login;
  // Health reads only an atomic flag, neither store nor disk, so it needs no worker to wait on.
  if (route == "/api/v1/health") return Lane::Inline;
  if (route.starts_with("/api/v1/auth/")) return Lane::Api;
  return Lane::Files;
}

}  // namespace

struct UpdateServer::Impl {
  // Declared before `guard`, whose initializer reads it; members are initialized in the order of
  // declaration.
  ServerOptions options;
  std::unique_ptr<httplib::Server> server;
  LibraryServer* plain = nullptr;  // `server`, when it speaks plain HTTP through the front
  // Null when the server speaks TLS; bind(), serve() and stop() choose their path by it. Being
  // declared after `server`, it is destroyed before the library server it was given.
  std::unique_ptr<HttpFront> front;
  std::string host;
  int port = 0;
  // Null when opening failed. Handlers test it before use, or rely on an account that can only
  // have come from it.
  std::unique_ptr<AccountStore> store;
  std::optional<Error> storeError;  // reported by bind()
  SignInGuard guard;
  // Written by the watcher and read by request threads without a lock, hence atomic.
  std::atomic<bool> lastHealthy{false};
  std::thread healthWatch;
  std::mutex healthMutex;
  std::condition_variable healthWake;
  // Guarded by healthMutex.
  bool stopWatching = false;
  // Unknown names are hashed as known ones are, with this salt, so the time of an answer does
  // not tell which names exist.
  const std::string decoySalt = platform::randomBytes(16);

  // `opts` has been moved from by the time `guard` is built, so its settings are read from the
  // member. A failing store does not throw here: the error waits in storeError.
  explicit Impl(ServerOptions opts)
      : options(std::move(opts)),
        guard(options.signInLimits, options.clock ? options.clock : Clock([] { return unixNow(); })) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    if (!options.tlsCertificate.empty())
      server = std::make_unique<httplib::SSLServer>(options.tlsCertificate.c_str(), options.tlsKey.c_str());
    else
#endif
    {
      auto library = std::make_unique<LibraryServer>();
      plain = library.get();
      front = std::make_unique<HttpFront>(options.front, *library,
                                          [](std::string_view, std::string_view target) { return laneOf(target); });
      // Moving the pointer does not move the object, so the reference handed to the front above
      // stays valid.
      server = std::move(library);
    }
    if (auto opened = openAccountStore(options.database, options.clock)) {
      store = std::move(*opened);
      // A failed import leaves the store open, but bind() will refuse to listen because of the
      // recorded error.
      if (auto seeded = seedAccounts(); !seeded) storeError = seeded.error();
      watchStore();
    } else {
      storeError = opened.error();
    }
    // GET and POST share one handler and routes are told apart by path alone, so every route
    // answers to both.
    auto dispatch = [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); };
    server->Get(".*", dispatch);
    server->Post(".*", dispatch);
    server->set_payload_max_length(kMaxLoginBody);
    // Headers and body go out in separate writes; without this each answer waits for a delayed ACK.
    server->set_tcp_nodelay(true);
    if (front && HttpFront::keepsIdleConnectionsWithoutWorkers()) {
      // What the answers advertise; the front itself keeps idle connections without a worker.
      server->set_keep_alive_timeout(
          std::chrono::duration_cast<std::chrono::seconds>(options.front.idleTimeout).count());
      server->set_keep_alive_max_count(1'000'000);
    } else {
      // Idle keep-alive connections hold a worker; a short timeout lets a stop finish quickly.
      server->set_keep_alive_timeout(2);
    }
    // On POSIX systems this lets a restarted server take its port again while connections of the
    // previous run are still closing.
    server->set_socket_options([](socket_t socket) {
      int yes = 1;
      ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    });
    // One line per request; never the query (it may carry nothing secret today, but routes
    // are logged by path only so a token can never end up here).
    if (!options.quiet)
      server->set_logger([](const httplib::Request& request, const httplib::Response& response) {
        logLine(fmt::format("{} {} {}", request.method, request.path, response.status));
      });
  }

  // The store's accounts become the accounts file's, when the file changed since the last import
  // (by this process or another on the same store).
  Status seedAccounts() {
    // Without an accounts file the store's accounts stay as they are.
    if (options.accountsFile.empty()) return {};
    std::ifstream in(options.accountsFile, std::ios::binary);
    if (!in) return fail(fmt::format("cannot read the accounts file {}", options.accountsFile));
    // Read whole, so that the digest passed to the import below covers exactly the bytes that were
    // parsed.
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto parsed = parseJson(text);
    if (!parsed || !parsed->is_object() || !parsed->contains("users") || !(*parsed)["users"].is_array())
      return fail(fmt::format("{} is not an accounts file", options.accountsFile));
    std::vector<Account> accounts;
    for (const auto& user : (*parsed)["users"]) {
      if (!user.is_object()) continue;
      Account account;
      account.username = user.value("username", "");
      account.role = user.value("role", "");
      account.badge = user.value("badge", "");
      account.createdAt = user.value("createdAt", "");
      account.salt = user.value("salt", "");
      account.hash = user.value("hash", "");
      account.iterations = user.value("iterations", 0);
      // Key derivation needs at least one round, and a missing "iterations" reads as 0. A skipped
      // entry reaches the import as if it were not in the file.
      if (account.username.empty() || account.iterations <= 0) continue;
      accounts.push_back(std::move(account));
    }
    auto imported = store->importAccounts(accounts, platform::sha256Hex(text));
    if (!imported) return fail(imported.error());
    return {};
  }

  // Health is polled often, by every balancer and monitor, and is answered without waiting: a
  // thread of its own asks the store once a second.
  bool storeHealthy() const { return lastHealthy.load(); }

  void watchStore() {
    // The first check runs on the constructing thread, so health is already right for the first
    // request and not a second later.
    lastHealthy = store && store->healthy();
    if (!store) return;
    healthWatch = std::thread([this] {
      std::unique_lock lock(healthMutex);
      // wait_for returns false when the second has passed, which runs another check, and true as
      // soon as stopWatching is set, which ends the thread.
      while (!healthWake.wait_for(lock, std::chrono::seconds(1), [this] { return stopWatching; })) {
        // The lock is released while the store is asked, so a slow answer does not hold
        // healthMutex. A stop set meanwhile is not lost: the predicate is tested before the next
        // wait.
        lock.unlock();
        lastHealthy = store->healthy();
        lock.lock();
      }
    });
  }

  ~Impl() {
    {
      // Setting the flag under the mutex keeps it from falling between the watcher's test and its
      // sleep, where the wake-up would be missed.
      std::lock_guard lock(healthMutex);
      stopWatching = true;
    }
    healthWake.notify_all();
    // The thread uses `store` and the mutex, so it must end before the members are destroyed.
    // Destroying a joinable thread would also terminate the process.
    if (healthWatch.joinable()) healthWatch.join();
  }

  SessionWindow sessionWindow() const { return {options.sessionLifetimeSeconds, options.sessionMaxLifetimeSeconds}; }

  std::optional<Account> sessionUser(const httplib::Request& request) {
    std::string token = bearerToken(request);
    // No token and no store look the same to callers as an unknown session: nobody is signed in.
    if (token.empty() || !store) return std::nullopt;
    return store->sessionAccount(token, sessionWindow());
  }

  // `relative` must not begin with a slash: joining an absolute path replaces the repository
  // folder. Names taken from a request go through plainName() first.
  fs::path repo(std::string_view relative) const { return fs::path(options.repository) / relative; }

  void handle(const httplib::Request& request, httplib::Response& response) {
    std::string route = request.path;
    // "/api.php?r=api/v1/news" becomes "/api/v1/news" here. With directRoutes off only direct
    // "/api/" paths are refused; "/files/" and the other published paths still answer.
    if (route == "/api.php") {
      route = request.get_param_value("r");
      if (route.empty() || route[0] != '/') route = "/" + route;
    } else if (route.rfind("/api/", 0) == 0 && !options.directRoutes) {
      return sendError(response, 404, "not found");
    }
    if (options.onRequest) options.onRequest(request.method, route);
    routeRequest(route, request, response);
  }

  void routeRequest(const std::string& route, const httplib::Request& request, httplib::Response& response) {
    if (route == "/api/v1/health") {
      // A load balancer takes a server whose store does not answer out of service.
      if (!storeHealthy()) return sendJson(response, 503, Json{{"ok", false}, {"requireAuth", options.requireAuth}});
      return sendJson(response, 200, Json{{"ok", true}, {"requireAuth", options.requireAuth}});
    }
    if (route == "/api/v1/news") {
      // A repository without news is a normal state and gives an empty list, not a 404.
      if (fs::exists(repo("news/news.json"))) return sendFile(request, response, repo("news/news.json"));
      return sendJson(response, 200, Json{{"updatedAt", ""}, {"items", Json::array()}});
    }
    if (route.rfind("/api/v1/manifest/", 0) == 0) {
      std::string channel = route.substr(std::string("/api/v1/manifest/").size());
      // The session is checked before the channel name, so a client that is not signed in gets 401
      // whether or not the channel exists.
      if (options.requireAuth && !sessionUser(request)) return sendError(response, 401, "Требуется вход в аккаунт");
      if (!plainName(channel)) return sendError(response, 404, "unknown channel");
      return sendFile(request, response, repo("manifests/" + channel + ".json"));
    }
    // Asks for no session even with requireAuth, so a launcher can look for its update before
    // anyone signs in.
    if (route == "/api/v1/launcher-update") return sendFile(request, response, repo("launcher/launcher.json"));
    if (route == "/api/v1/auth/login") return login(request, response);
    if (route == "/api/v1/auth/me") {
      auto account = sessionUser(request);
      if (!account) return sendError(response, 401, "Сессия недействительна");
      return sendJson(response, 200, Json{{"user", userJson(*account)}});
    }
    if (route == "/api/v1/auth/logout") {
      // Answers ok without a token or a store as well, so a client may repeat a logout.
      if (std::string token = bearerToken(request); !token.empty() && store) store->endSession(token);
      return sendJson(response, 200, Json{{"ok", true}});
    }
    // Published files: content-addressed game files, launcher builds, news pictures.
    for (std::string_view prefix : {"/files/", "/launcher/", "/news/img/"}) {
      if (route.rfind(prefix, 0) == 0) {
        std::string name = route.substr(prefix.size());
        // Launcher builds live one folder deep, per version: "/launcher/<version>/<file>".
        auto slash = name.find('/');
        // "/launcher/1.2/setup.exe" leaves "1.2/setup.exe", which splits at 3 into two plain names
        // and is allowed. "1.2/a/b" is refused because "a/b" still holds a separator, and so is
        // "../x".
        bool allowed = plainName(name) || (prefix == "/launcher/" && slash != std::string::npos &&
                                           plainName(name.substr(0, slash)) && plainName(name.substr(slash + 1)));
        if (!allowed) return sendError(response, 404, "not found");
        // Only game files are held behind the session; launcher builds and news pictures are
        // served without one.
        if (prefix == "/files/" && options.requireAuth && !sessionUser(request))
          return sendError(response, 401, "Требуется вход в аккаунт");
        std::function<void(int64_t)> onBytes;
        // `route` is captured by value because the hook is called while the body streams, after
        // this function has returned.
        if (options.onFileBytes) onBytes = [this, route](int64_t bytes) { options.onFileBytes(route, bytes); };
        // Game files are named by their digest and launcher builds by their version folder.
        bool named = prefix == "/files/" || (prefix == "/launcher/" && slash != std::string::npos);
        // The prefix loses its leading slash, so "/files/" and a name join to "files/<name>" below
        // the repository.
        return sendFile(request, response, repo(std::string(prefix.substr(1)) + name),
                        named ? Caching::Immutable : Caching::Revalidate, std::move(onBytes));
      }
    }
    // A bare name at the root is looked up among the launcher files: "/setup.exe" serves
    // "launcher/setup.exe". For "/" the name is empty, which plainName() refuses.
    std::string name = route.substr(1);
    if (plainName(name) && fs::is_regular_file(repo("launcher/" + name)))
      return sendFile(request, response, repo("launcher/" + name));
    sendError(response, 404, "not found");
  }

  // On the sign-in lane: hashing is the costly part, and only this lane waits for it.
  void login(const httplib::Request& request, httplib::Response& response) {
    // A malformed body or a field that is not a string leaves the name or password empty and ends
    // in the same 401 as a wrong password.
    auto body = parseJson(request.body);
    std::string username, password;
    if (body && body->is_object()) {
      if (body->contains("username") && (*body)["username"].is_string()) username = (*body)["username"];
      if (body->contains("password") && (*body)["password"].is_string()) password = (*body)["password"];
    }
    const std::string address =
        clientAddress(request.remote_addr, request.get_header_value("X-Forwarded-For"), options.trustedProxies);
    // Asked before any hashing, so a refused attempt costs no key derivation. A refusal is not
    // itself counted as a failure here.
    if (auto wait = guard.refusal(username, address)) {
      if (!options.quiet)
        logLine(fmt::format("sign-in refused, too many failures: {} from {}", logName(username), address));
      response.set_header("Retry-After", std::to_string(*wait));
      return sendError(response, 429, "Слишком много попыток входа. Повторите позже");
    }
    auto account = store && !username.empty() ? store->account(username) : std::nullopt;
    std::optional<std::string> salt;
    // An account whose salt does not decode is treated as an unknown name: it is hashed with the
    // decoy salt and then rejected.
    if (account)
      if (auto decoded = platform::base64Decode(account->salt)) salt = std::move(*decoded);
    // The stored rounds must be used for a known account, or its hash could not match. Unknown
    // names take today's rounds, the cost of an up-to-date account.
    const int iterations = account && salt ? account->iterations : options.hashIterations;
    std::string hash =
        platform::base64Encode(platform::pbkdf2Sha256(password, salt ? *salt : decoySalt, iterations, 32));
    // The account is tested first, so its hash is read only when there is one. The comparison
    // takes the same time wherever the hashes differ.
    if (!account || !salt || !platform::constantTimeEqual(hash, account->hash)) {
      guard.failed(username, address);
      if (!options.quiet) logLine(fmt::format("sign-in failed: {} from {}", logName(username), address));
      return sendError(response, 401, "Неверный логин или пароль");
    }
    // From here on `account` is set, which implies a store, so `store` is used without a test.
    guard.succeeded(username);
    // rehash() works on a copy; `account` keeps the old hash, which is not used again below.
    if (account->iterations < options.hashIterations) rehash(*account, password);
    auto token = store->startSession(account->username, sessionWindow());
    if (!token) return sendError(response, 500, "Не удалось начать сессию");
    sendJson(response, 200, Json{{"token", *token}, {"user", userJson(*account)}});
  }

  // A hash of fewer rounds than today's is replaced while the password is at hand. A failure
  // keeps the old one, which still signs in.
  void rehash(Account account, const std::string& password) {
    std::string salt = platform::randomBytes(16);
    account.salt = platform::base64Encode(salt);
    account.hash = platform::base64Encode(platform::pbkdf2Sha256(password, salt, options.hashIterations, 32));
    account.iterations = options.hashIterations;
    if (auto put = store->putAccount(account); !put)
      logLine("rehash of " + logName(account.username) + ": " + put.error().message());
  }

  // A user name as a log shows it: quoted, control characters escaped, cut short.
  static std::string logName(const std::string& name) {
    // A quote becomes \x22, so a name cannot end its own quotes or start a new log line. The
    // backslash is escaped too, which keeps such sequences unambiguous. The unsigned char matters:
    // as negative values, bytes from 0x80 up would count as control characters and UTF-8 names
    // would be unreadable.
    std::string shown = "\"";
    for (unsigned char c : name.substr(0, 64))
      shown += (c < 0x20 || c == 0x7f || c == '"' || c == '\\') ? fmt::format("\\x{:02x}", c)
                                                                : std::string(1, static_cast<char>(c));
    return shown + (name.size() > 64 ? "…\"" : "\"");
  }
};

UpdateServer::UpdateServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
UpdateServer::~UpdateServer() = default;

Result<int> UpdateServer::bind(const std::string& host, int port) {
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
  // The Windows test build serves plain HTTP only; a certificate must not be silently dropped.
  if (!impl_->options.tlsCertificate.empty()) return fail("this build of the server has no TLS");
#endif
  // Also covers an accounts file that could not be read or imported. Stopping here means no port
  // is opened without usable accounts.
  if (impl_->storeError) return fail(*impl_->storeError);
  impl_->host = host;
  if (impl_->front) {
    auto bound = impl_->front->bind(host, port);
    if (!bound) return bound;
    impl_->port = *bound;
    return bound;
  }
  // The library returns a port number from one call and a bool from the other; both are brought to
  // a port, or -1 for failure.
  int bound = port == 0 ? impl_->server->bind_to_any_port(host) : (impl_->server->bind_to_port(host, port) ? port : -1);
  if (bound < 0) return fail(fmt::format("cannot listen on {}:{}", host, port));
  impl_->port = bound;
  return bound;
}

bool UpdateServer::serve() { return impl_->front ? impl_->front->serve() : impl_->server->listen_after_bind(); }
void UpdateServer::stop() {
  if (impl_->front)
    impl_->front->stop();
  else
    impl_->server->stop();
}

// Meaningful only after a successful bind(), which fills in host and port; with port 0 asked for,
// this names the one the system chose.
std::string UpdateServer::origin() const {
  return fmt::format("{}://{}:{}", impl_->options.tlsCertificate.empty() ? "http" : "https", impl_->host, impl_->port);
}

std::string defaultDatabasePath(const std::string& repository) {
  // "/srv/repo/" has an empty last element, so its parent "/srv/repo" is taken and the result is
  // "/srv/repo.db". An empty repository means the current folder, and the database lands beside
  // that folder.
  fs::path folder = fs::absolute(fs::path(repository.empty() ? "." : repository)).lexically_normal();
  // "repo/" and "repo/." name the folder itself.
  if (folder.filename().empty()) folder = folder.parent_path();
  return folder.string() + ".db";
}

// The JSON array keeps field borders apart, so "ab","c" and "a","bc" differ. Changing the fields
// or their order changes every digest, and planImport() would then find no entry equal to its
// earlier digest.
std::string accountDigest(const Account& account) {
  return platform::sha256Hex(writeJson(Json::array({account.username, account.role, account.badge, account.createdAt,
                                                    account.salt, account.hash, account.iterations})));
}

// Covers only the sign-in fields, so a new role or badge changes accountDigest() but not this.
std::string passwordDigest(const Account& account) {
  return platform::sha256Hex(writeJson(Json::array({account.salt, account.hash, account.iterations})));
}

// `before` is taken by value and used up: names found in the file are struck off, and what remains
// has to be removed. With ann, bob and cy before, and a file holding ann unchanged, bob with a new
// badge and a new dan, the plan writes bob and dan and removes cy.
ImportPlan planImport(const std::vector<Account>& accounts, ImportedDigests before) {
  ImportPlan plan;
  for (const auto& account : accounts) {
    // An account not seen before counts as having a changed password, so merged() takes the file's
    // hash for it.
    ImportWrite write{account, true, accountDigest(account), passwordDigest(account)};
    auto previous = before.find(account.username);
    if (previous != before.end()) {
      bool same = previous->second.first == write.entryDigest;
      write.passwordChanged = previous->second.second != write.passwordDigest;
      // Both digests are compared before this, as erasing invalidates the iterator. Unchanged
      // accounts are erased too, or they would end up among the removals.
      before.erase(previous);
      if (same) continue;
    }
    plan.writes.push_back(std::move(write));
  }
  for (const auto& [username, digests] : before) plan.removals.push_back(username);
  return plan;
}

Account ImportWrite::merged(const std::optional<Account>& stored) const {
  Account written = account;
  // The stored hash may be newer than the file's, since rehash() replaces it at sign-in. When the
  // file's password fields did not change, the stored ones are kept, so editing a badge does not
  // bring back the old hash.
  if (stored && !passwordChanged) {
    written.salt = stored->salt;
    written.hash = stored->hash;
    written.iterations = stored->iterations;
  }
  return written;
}

int64_t renewedSessionEnd(int64_t expiresAt, int64_t startedAt, int64_t now, const SessionWindow& window) {
  // Without a recorded start, the session is taken to have begun one idle window before its
  // present end. Whether expiresAt has already passed is not looked at, so callers must rule out
  // ended sessions first.
  int64_t start = startedAt > 0 ? startedAt : expiresAt - window.idleSeconds;
  // With 30 idle days, 90 at most and a start on day 1, the end is day 31. On day 3 the new end
  // would be 33, a gain of 2 and below the step of 3, so the result is 0, meaning no change. On
  // day 4 it is 34 and is returned. No end goes past day 91.
  int64_t until = std::min(now + window.idleSeconds, start + window.maxSeconds);
  // Renewed in steps of a tenth of the window, so most checks write nothing.
  if (until - expiresAt < std::max<int64_t>(1, window.idleSeconds / 10)) return 0;
  // The minimum step of one second matters for windows under ten seconds, where a tenth rounds to
  // 0 and a renewal without gain would be returned.
  return until;
}

std::string newSessionToken() {
  std::string token = platform::base64Encode(platform::randomBytes(32));
  // Leaves no characters that are special in URLs' paths or queries. The replacement cannot be
  // undone, so a token is usable only as text, not decoded to its bytes.
  for (auto& c : token)
    if (c == '+' || c == '/') c = 'x';
  return token;
}

std::string makeAccountJson(const std::string& username, const std::string& password, const std::string& role,
                            const std::string& badge, int iterations) {
  // The raw salt goes into the derivation and its base64 form into the record; login() decodes it
  // before hashing. The field names are those seedAccounts() reads, and the 32-byte length must
  // match login()'s.
  std::string salt = platform::randomBytes(16);
  Json account = Json::object();
  account["username"] = username;
  account["role"] = role;
  account["badge"] = badge;
  account["createdAt"] = formatRFC3339UTC(unixNow());
  account["iterations"] = iterations;
  account["salt"] = platform::base64Encode(salt);
  account["hash"] = platform::base64Encode(platform::pbkdf2Sha256(password, salt, iterations, 32));
  return writeJson(account);
}

}  // namespace dv::server
