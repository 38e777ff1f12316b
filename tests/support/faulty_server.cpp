/*
 * Runs two loopback servers over one `content`: the library's server, with a handler for each kind
 * of fault, and a bare socket thread that answers "/norange" with the whole file. `url` picks
 * between them by path. Both record each request's Range and raise the shared `requests` count
 * under `mutex`. The handlers are set before `start`, and the destructor ends both servers while
 * the members they use still exist.
 */
#include "support/faulty_server.h"

namespace dv::testing {

FaultyServer::FaultyServer(std::string body) : content(std::move(body)) {
  // Honest: the library answers a Range with 206 and the suffix, or 416 past the end.
  server.Get("/file", [this](const httplib::Request& request, httplib::Response& response) {
    note(request);
    response.set_content(content, "application/octet-stream");
  });
  // The first request stops halfway through the file; later ones behave.
  server.Get("/drop", [this](const httplib::Request& request, httplib::Response& response) {
    // The count is shared by all paths, so the body is cut only if this is the first request the
    // server has had at all. The full length is still promised: of 10 bytes, 5 are sent and then
    // the connection closes.
    bool first = note(request) == 1;
    size_t cut = first ? content.size() / 2 : content.size();
    response.set_content_provider(content.size(), "application/octet-stream",
                                  [this, cut](size_t at, size_t length, httplib::DataSink& sink) {
                                    if (at >= cut) return false;  // connection closed mid-body
                                    // `at` is below `cut` here, so the subtraction cannot wrap.
                                    return sink.write(content.data() + at, std::min({cut - at, length, size_t{16384}}));
                                  });
  });
  // This handler and the next two give a bare status whatever was asked, yet still count the
  // request.
  server.Get("/416", [this](const httplib::Request& request, httplib::Response& response) {
    note(request);
    response.status = 416;
  });
  server.Get("/401", [this](const httplib::Request& request, httplib::Response& response) {
    note(request);
    response.status = 401;
  });
  server.Get("/500", [this](const httplib::Request& request, httplib::Response& response) {
    note(request);
    response.status = 500;
  });
  server.Get("/bad", [this](const httplib::Request& request, httplib::Response& response) {
    note(request);
    std::string wrong = content;
    // Flipping bits in the middle byte keeps the size right, so only a check of the content can
    // notice. An empty file has no byte to change.
    if (!wrong.empty()) wrong[wrong.size() / 2] ^= 0x55;
    response.set_content(wrong, "application/octet-stream");
  });
  server.Get("/wrong", [this](const httplib::Request& request, httplib::Response& response) {
    // `note` takes `mutex` itself, so it must return before the lock below.
    note(request);
    size_t index = 0, wrongByte = std::string::npos;
    {
      std::lock_guard lock(mutex);
      // The provider runs after this handler returns, so it keeps an index: a later push_back may
      // move the elements of `answers`.
      index = answers.size();
      answers.push_back({request.get_header_value("Range"), 0});
      if (static_cast<int>(index) < wrongAnswers) wrongByte = wrongAt;
    }
    response.set_content_provider(content.size(), "application/octet-stream",
                                  [this, index, wrongByte](size_t at, size_t length, httplib::DataSink& sink) {
                                    std::string piece = content.substr(at, std::min<size_t>(length, 16384));
                                    // Both offsets count from the start of the file. With
                                    // `wrongAt` 20000, the piece starting at 16384 is changed at
                                    // index 3616; a range starting beyond `wrongAt` is sent
                                    // unchanged but still uses up a wrong answer. npos matches no
                                    // piece.
                                    if (wrongByte >= at && wrongByte < at + piece.size()) piece[wrongByte - at] ^= 0x55;
                                    if (!sink.write(piece.data(), piece.size())) return false;
                                    std::lock_guard lock(mutex);
                                    answers[index].sent += static_cast<int64_t>(piece.size());
                                    return true;
                                  });
  });
  server.Get("/endless", [this](const httplib::Request& request, httplib::Response& response) {
    note(request);
    // With no length announced, the body goes on until a write fails.
    response.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      static const std::string chunk(65536, 'z');
      return sink.write(chunk.data(), chunk.size());
    });
  });
  server.Get("/slow", [this](const httplib::Request& request, httplib::Response& response) {
    note(request);
    response.set_content_provider(content.size(), "application/octet-stream",
                                  [this](size_t at, size_t length, httplib::DataSink& sink) {
                                    // At most 4096 bytes go out per 20 ms, so 1 MiB takes at least
                                    // 5 s.
                                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                    return sink.write(content.data() + at, std::min<size_t>(length, 4096));
                                  });
  });
  start();
  startRaw();
}

std::string FaultyServer::url(const std::string& path) const {
  if (path == "/norange") return "http://127.0.0.1:" + std::to_string(rawPort_) + path;
  return origin() + path;
}

FaultyServer::~FaultyServer() {
  stop();
  // Set before the socket is closed, so the loop does not go back to accept after its current
  // client. The join then keeps `content` and `mutex` alive until the thread has ended.
  stopRaw_ = true;
  ::shutdown(rawSocket_, kShutBoth);
  closeSocket(rawSocket_);
  if (rawThread_.joinable()) rawThread_.join();
}

std::string FaultyServer::range() {
  std::lock_guard lock(mutex);
  return lastRange;
}

void FaultyServer::startRaw() {
  rawSocket_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopbackAddress(0);
  if (::bind(rawSocket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(rawSocket_, 8) != 0)
    ADD_FAILURE() << "the bare responder cannot listen on 127.0.0.1";
  // The system chose the port, so it is read back before the thread starts and before `url` needs
  // it.
  socklen_t length = sizeof address;
  ::getsockname(rawSocket_, reinterpret_cast<sockaddr*>(&address), &length);
  rawPort_ = ntohs(address.sin_port);
  rawThread_ = std::thread([this] {
    for (int served = 0; served < 100 && !stopRaw_; ++served) {
      Socket client = ::accept(rawSocket_, nullptr, nullptr);
      if (client == kNoSocket) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mutex);
        ++requests;
        auto at = request.find("Range: ");
        // Skips the 7 characters of "Range: " and stops at the line end: with `at` 30 and the line
        // end at 45, 8 characters remain, as in "bytes=5-".
        lastRange = at == std::string::npos ? "" : request.substr(at + 7, request.find("\r\n", at) - at - 7);
      }
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\nConnection: close\r\n\r\n";
      std::string answer = head + content;
      for (size_t sent = 0; sent < answer.size();) {
        // One send may take only part of the answer, so the loop goes on from what was accepted.
        auto n = ::send(client, answer.data() + sent, static_cast<int>(answer.size() - sent), kSendFlags);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      closeSocket(client);
    }
  });
}

int FaultyServer::note(const httplib::Request& request) {
  // One lock covers both updates, so the count returned belongs to the Range just stored.
  std::lock_guard lock(mutex);
  lastRange = request.get_header_value("Range");
  return ++requests;
}

}  // namespace dv::testing
