// libcurl implementation of the HTTP client. Each request drives its own multi handle so
// that reading the body is a pull (like a stream) and a cancelled context aborts within one
// poll interval. Multi handles, with their idle connections, are pooled for keep-alive.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "platform/http_client.h"

namespace dv::platform {

namespace {

// A cancelled context is noticed at the next poll: short enough that a stalled transfer ends
// well within 50 ms of the cancel, on Windows too.
constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr int kMaxRedirects = 10;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The function-local static runs curl_global_init once, on the first call, even when several
// threads create clients together.
void ensureCurl() { static CurlGlobal global; }

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that carry the session. send() erases them when a redirect leaves the first origin.
bool sensitiveHeader(std::string_view name) {
  return asciiEqualFold(name, "Authorization") || asciiEqualFold(name, "X-DV-Token") ||
         asciiEqualFold(name, "Cookie") || asciiEqualFold(name, "WWW-Authenticate");
}

std::string methodTitle(const std::string& method) {
  // "GET" -> "Get", as error texts name the method.
  std::string title = asciiLowerString(method);
  // The arithmetic holds for a first character in a to z: 'g' - 'a' + 'A' is 'G'.
  if (!title.empty()) title[0] = static_cast<char>(title[0] - 'a' + 'A');
  return title;
}

constexpr std::string_view kCauseTimedOut = "сервер не ответил вовремя";
constexpr std::string_view kCauseBroken = "соединение с сервером прервано";

}  // namespace

// The views point at string literals, so callers may keep them. The parameter is a plain int so
// that http_client.h needs no curl header.
std::string_view transportFailureCause(int curlCode) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_COULDNT_CONNECT:
      return "не удалось подключиться к серверу";
    case CURLE_OPERATION_TIMEDOUT:
      return kCauseTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "адрес сервера не найден";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return "ошибка защищённого соединения (TLS или сертификат)";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return kCauseBroken;
    default:
      return "ошибка сети";
  }
}

std::string urlOrigin(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto end = url.find_first_of("/?#", scheme + 3);
  return asciiLowerString(url.substr(0, end));
}

// Replaces the value of the first header with this name, whatever its case, and keeps the spelling
// already there; otherwise appends.
void HttpRequest::setHeader(std::string name, std::string value) {
  for (auto& header : headers)
    if (asciiEqualFold(header.name, name)) {
      header.value = std::move(value);
      return;
    }
  headers.push_back({std::move(name), std::move(value)});
}

// Idle multi handles, each holding at most one idle kept-alive connection.
struct HttpClient::Pool {
  std::mutex mutex;
  std::vector<CURLM*> idle;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, since curl locks the kinds separately and may hold
  // several at once.
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];
  // Limits only the parked handles; any number may be in use by running transfers.
  size_t maxIdle;

  explicit Pool(size_t maxIdleConnections) : maxIdle(maxIdleConnections) {
    share = curl_share_init();
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
          // The lock stays held after this callback returns, until curl calls the unlock one, so a
          // scoped guard would not do.
          static_cast<Pool*>(user)->shareLocks[data].lock();
        });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data data, void* user) { static_cast<Pool*>(user)->shareLocks[data].unlock(); });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // DNS answers and TLS sessions are shared by all transfers, so a new connection can skip the
    // lookup and resume a session. Connections are not shared: they stay with their multi handle.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Each Transfer gives its handle back through a raw pool pointer, so every response must be
  // destroyed before its client.
  ~Pool() {
    for (auto* multi : idle) curl_multi_cleanup(multi);
    curl_share_cleanup(share);
  }
  CURLM* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        // The handle returned last goes out first, as its connection is the likeliest to be still
        // open.
        CURLM* multi = idle.back();
        idle.pop_back();
        return multi;
      }
    }
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
    return multi;
  }
  void give(CURLM* multi) {
    {
      std::lock_guard lock(mutex);
      if (idle.size() < maxIdle) {
        idle.push_back(multi);
        return;
      }
    }
    // Reached when the pool is full. The cleanup closes connections, so it runs after the mutex is
    // released.
    curl_multi_cleanup(multi);
  }
};

// One request and its response. curl holds raw pointers to this object and to its buffers, so it
// lives on the heap and must not move while `easy` exists. Nothing runs in the background: data
// arrives only while a caller is inside step() or resumes a paused transfer.
struct HttpResponse::Transfer {
  HttpClient::Pool* pool = nullptr;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // curl does not copy the list, so it is freed only after `easy` is cleaned up.
  curl_slist* headerList = nullptr;
  Context context;
  // curl reads the request body from here without copying it.
  std::string requestBody;
  std::string method;
  std::string url;

  // Response as it arrives.
  int status = 0;
  std::vector<HttpHeader> headers;
  // Set at the end of a final header block, not of an interim 1xx one.
  bool headersComplete = false;
  std::string buffer;  // body bytes received, not yet read
  // Start of the unread bytes; buffer.size() - bufferOffset of them are pending.
  size_t bufferOffset = 0;
  size_t pauseThreshold = 256 * 1024;
  // onBody sets it when it refuses a chunk; readUntil clears it and resumes the transfer.
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  char errorText[CURL_ERROR_SIZE] = {};
  bool failureLogged = false;

  // The easy handle must leave the multi handle before either is cleaned up or reused. The null
  // checks cover a send() that fails before it has taken any handle.
  ~Transfer() {
    if (easy) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    if (headerList) curl_slist_free_all(headerList);
    if (multi) pool->give(multi);
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Each response block starts with a status line, so headers of an earlier interim block are
    // dropped here. In "HTTP/1.1 200 OK" the space is at 8, and the three characters from 9 give
    // 200.
    if (line.starts_with("HTTP/")) {
      self->headers.clear();
      auto space = line.find(' ');
      self->status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    } else if (line.empty()) {
      // An empty line ends a block. After a 1xx status the real response is still to come, so the
      // wait goes on.
      if (self->status >= 200) self->headersComplete = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      self->headers.push_back({std::string(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1)))});
    }
    // Returning any other count would make curl abort the transfer.
    return length;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    size_t length = size * count;
    size_t pending = self->buffer.size() - self->bufferOffset;
    // Holds back a server that is faster than the reader. With a threshold of 262144, 250000
    // pending bytes and a chunk of 16384 make 266384, so curl pauses. An empty buffer takes a
    // chunk of any size; otherwise one above the threshold could never get through.
    if (pending > 0 && pending + length > self->pauseThreshold) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps this chunk and hands it over again later
    }
    // Space is reclaimed only once everything is read, so no unread bytes have to be moved.
    if (self->bufferOffset > 0 && self->bufferOffset == self->buffer.size()) {
      self->buffer.clear();
      self->bufferOffset = 0;
    }
    self->buffer.append(data, length);
    return length;
  }

  std::string curlErrorText() const {
    // curl does not fill the error buffer for every failure; the general text for the code stands
    // in.
    if (errorText[0]) return errorText;
    return curl_easy_strerror(result);
  }

  // The player gets the short cause; the library's text goes to the log for whoever looks
  // into it.
  std::string_view transportCause() {
    if (!failureLogged)
      logLine(methodTitle(method) + " " + quoteGo(url) + ": " + curlErrorText() + " (curl " +
              std::to_string(static_cast<int>(result)) + ")");
    failureLogged = true;
    return transportFailureCause(result);
  }

  Error failure(std::string_view what) const {
    return Error(methodTitle(method) + " " + quoteGo(url) + ": " + std::string(what));
  }

  // Drives the transfer once: perform, collect completion, wait briefly for activity.
  // Returns an error when the context ended or the transfer failed.
  Status step(std::optional<Clock::time_point> headerDeadline, bool waitingForHeaders) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    // The multi handle drives just this one transfer, so the loop only has to find its completion
    // message.
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        finished = true;
        result = message->data.result;
      }
    }
    // Looked at before the context, so a transfer that completed in this very call counts even if
    // the context has just ended.
    if (finished) {
      if (result != CURLE_OK) return fail(failure(transportCause()));
      // A transfer that ended well with a final status counts as having its headers even when no
      // empty line was seen.
      if (!headersComplete && status >= 200) headersComplete = true;
      return {};
    }
    if (auto error = context.err()) return fail(Error(failure(error->message()).message(), *error));
    // Something to hand over already: waiting on the socket now would only add latency (a
    // paused transfer's socket is not even watched, so the wait would run to its limit).
    if (waitingForHeaders ? headersComplete : (buffer.size() > bufferOffset || paused)) return {};
    // Only send() passes a deadline; reads of the body are bounded by the context and by the
    // caller's `until`.
    if (headerDeadline && Clock::now() >= *headerDeadline) return fail(failure(kCauseTimedOut));
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPollInterval);
    if (auto deadline = context.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      // The cast cuts off fractions, so 1 ms is added to avoid waking just before the deadline:
      // 3.7 ms left gives 4. With 500 ms left the wait is the 10 ms poll interval, and a deadline
      // already past gives 1.
      wait = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(1), wait);
    }
    // Returns early on socket activity; the time-out only bounds how late a cancel is noticed.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    // Success here means no failure so far, not completion: callers loop and check the flags.
    return {};
  }
};

// Takes copies once the headers are in, so header lines that arrive later, such as trailers, do
// not change what the response reports.
HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {
  status_ = transfer_->status;
  headers_ = transfer_->headers;
  url_ = transfer_->url;
}

// Defined here because Transfer is a complete type only in this file, which the unique_ptr needs
// to delete it.
HttpResponse::~HttpResponse() = default;

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& header : headers_)
    if (asciiEqualFold(header.name, name)) return header.value;
  return {};
}

Result<size_t> HttpResponse::read(char* out, size_t size) {
  // With the latest possible time point readUntil never gives up waiting, so an empty optional
  // cannot occur here.
  auto n = readUntil(out, size, Clock::time_point::max());
  if (!n) return fail(n.error());
  return n->value_or(0);
}

Result<std::optional<size_t>> HttpResponse::readUntil(char* out, size_t size, Clock::time_point until) {
  auto& t = *transfer_;
  while (true) {
    // Buffered bytes come before any error, cancel or time limit, so nothing that arrived is lost.
    // `size` must be above 0: the 0 returned otherwise would read as the end of the body.
    size_t pending = t.buffer.size() - t.bufferOffset;
    if (pending > 0) {
      size_t n = std::min(pending, size);
      std::memcpy(out, t.buffer.data() + t.bufferOffset, n);
      t.bufferOffset += n;
      return n;
    }
    if (t.finished) {
      // The result stays in the transfer, so a failed body reports its error again on every later
      // read.
      if (t.result != CURLE_OK) return fail(Error(std::string(t.transportCause())));
      return size_t{0};
    }
    if (t.paused) {
      // Cleared before resuming, because curl may hand over the held chunk inside curl_easy_pause,
      // and onBody may pause again. The loop then looks at the buffer afresh.
      t.paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
      continue;
    }
    if (auto error = t.context.err()) return fail(*error);
    // Checked between steps, so the call can run past `until` by about one poll interval.
    if (Clock::now() >= until) return std::nullopt;
    auto stepped = t.step(std::nullopt, false);
    if (!stepped) {
      // step() fails for an ended context too, and then `result` is still CURLE_OK and names no
      // cause, so the context is asked first.
      if (auto error = t.context.err()) return fail(*error);
      return fail(Error(std::string(transportFailureCause(t.result))));  // step logged it
    }
  }
}

// A body of exactly `limit` bytes and a longer one look the same to the caller.
Result<std::string> HttpResponse::readAll(size_t limit) {
  std::string body;
  std::vector<char> chunk(64 * 1024);
  while (body.size() < limit) {
    // With a limit of 100000 the reads ask for at most 65536 and then 34464 bytes. The loop
    // condition keeps the request above 0, as read() needs.
    auto n = read(chunk.data(), std::min(chunk.size(), limit - body.size()));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    body.append(chunk.data(), *n);
  }
  return body;
}

std::string HttpResponse::readUpTo(size_t limit) {
  std::string body;
  std::vector<char> chunk(64 * 1024);
  while (body.size() < limit) {
    auto n = read(chunk.data(), std::min(chunk.size(), limit - body.size()));
    // An error ends the loop just like the end of the body, so the caller cannot tell the two
    // apart.
    if (!n || *n == 0) break;
    body.append(chunk.data(), *n);
  }
  return body;
}

// The pool's size is read from options_, which is initialized first because it is declared before
// pool_.
HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>(static_cast<size_t>(options_.maxIdleConnections))) {
  ensureCurl();
}

HttpClient::~HttpClient() = default;

// Each turn of the loop makes one request with a fresh Transfer. A redirect edits the copied
// request and goes round again; anything else leaves as a response or an error.
Result<std::unique_ptr<HttpResponse>> HttpClient::send(const Context& context, const HttpRequest& original) {
  HttpRequest request = original;
  // Later hops are compared with the origin of the original URL, not with that of the hop before.
  std::string firstOrigin = urlOrigin(request.url);
  for (int redirects = 0;; ++redirects) {
    auto transfer = std::make_unique<HttpResponse::Transfer>();
    auto& t = *transfer;
    t.pool = pool_.get();
    t.context = context;
    t.method = request.method;
    t.url = request.url;
    // Four buffers, but at least 64 KB; the default buffer gives 262144.
    t.pauseThreshold = std::max<size_t>(options_.bufferSize * 4, 64 * 1024);
    // Checked before a handle is taken from the pool, so an ended context costs no connection.
    if (auto error = context.err()) return fail(Error(t.failure(error->message()).message(), *error));
    t.multi = pool_->take();
    t.easy = curl_easy_init();
    CURL* easy = t.easy;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorText);
    // Keeps curl from using signals for time-outs, which is unsafe in a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);  // the path goes out exactly as built
    // An empty proxy also overrides the proxy settings curl would take from the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by this loop instead, which must check origins and drop headers
    // between hops.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SHARE, pool_->share);
    // The age is checked when a connection is about to be reused; no timer closes it earlier.
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idleConnectionTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(options_.bufferSize));
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    // The system's trusted CAs; SSL_CERT_FILE names another bundle the same way OpenSSL's
    // own lookup does.
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
      curl_easy_setopt(easy, CURLOPT_CAINFO, bundle);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      t.requestBody = request.body;
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.requestBody.data());
      // The explicit size lets the body contain zero bytes.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.requestBody.size()));
      // CURLOPT_POST makes curl send the body; this changes only the verb, for PUT and the like.
      if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    bool hasContentType = false;
    for (const auto& header : request.headers) {
      if (asciiEqualFold(header.name, "Content-Type")) hasContentType = true;
      t.headerList = curl_slist_append(t.headerList, (header.name + ": " + header.value).c_str());
    }
    // curl would otherwise add its own form content type and an Expect header.
    if (request.method != "GET" && request.method != "HEAD" && !hasContentType)
      t.headerList = curl_slist_append(t.headerList, "Content-Type:");
    // To curl, a name with a bare colon means that its default header is left out.
    t.headerList = curl_slist_append(t.headerList, "Expect:");
    t.headerList = curl_slist_append(t.headerList, "Accept:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headerList);
    if (!options_.userAgent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.userAgent.c_str());
    curl_multi_add_handle(t.multi, easy);

    std::optional<Clock::time_point> headerDeadline;
    while (!t.headersComplete) {
      if (!headerDeadline) {
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        // The clock starts once curl is ready to send, after lookup, connection and TLS handshake.
        // Those are not counted in responseHeaderTimeout, but the context bounds them.
        if (pretransfer > 0) headerDeadline = Clock::now() + options_.responseHeaderTimeout;
      }
      auto stepped = t.step(headerDeadline, true);
      if (!stepped) return fail(stepped.error());
      // Covers a transfer that ended without an error but never delivered a final status.
      if (t.finished && !t.headersComplete) return fail(t.failure(kCauseBroken));
    }

    if (isRedirect(t.status)) {
      char* location = nullptr;
      // curl resolves a relative Location against the request's URL. The text belongs to the easy
      // handle, so it is copied before the transfer goes.
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
      // A redirect without a Location is returned to the caller as it is.
      if (location && *location) {
        // `redirects` is 0 for the first response, so the tenth redirect fails with 9 + 1 >= 10
        // and at most ten requests go out.
        if (redirects + 1 >= kMaxRedirects) return fail(t.failure("stopped after 10 redirects"));
        std::string next = location;
        if (!next.starts_with("http://") && !next.starts_with("https://"))
          return fail(t.failure("unsupported protocol scheme in redirect"));
        if (request.sameOriginOnly && urlOrigin(next) != firstOrigin)
          return std::unique_ptr<HttpResponse>(new HttpResponse(std::move(transfer)));
        // 303 turns any method into GET, 301 and 302 only POST; 307 and 308 repeat the method and
        // the body. The headers describing the dropped body go with it.
        if (t.status == 303 || ((t.status == 301 || t.status == 302) && request.method == "POST")) {
          request.method = "GET";
          request.body.clear();
          std::erase_if(request.headers, [](const HttpHeader& h) {
            return asciiEqualFold(h.name, "Content-Type") || asciiEqualFold(h.name, "Content-Length");
          });
        }
        // The session travels only to the origin it was meant for.
        if (urlOrigin(next) != firstOrigin)
          std::erase_if(request.headers, [](const HttpHeader& h) { return sensitiveHeader(h.name); });
        // Erased headers stay erased: a chain that comes back to the first origin goes on without
        // them.
        request.url = std::move(next);
        continue;  // the transfer is closed by its destructor
      }
    }
    // The response now owns the transfer, and with it the pooled handle, until it is destroyed.
    // Body bytes that came with the headers are already in its buffer.
    return std::unique_ptr<HttpResponse>(new HttpResponse(std::move(transfer)));
  }
}

}  // namespace dv::platform
