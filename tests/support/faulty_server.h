// A loopback file server that misbehaves on purpose: it drops bodies, ignores Range, answers
// 416 or 401, serves wrong bytes, never ends a body, or drips it slowly. It counts requests
// and remembers the last Range header so tests can see what the client asked for.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace dv::testing {

class FaultyServer : public LoopbackServer {
 public:
  std::string content;  // the file as it should be
  std::atomic<int> requests{0};
  std::mutex mutex;
  std::string lastRange;

  explicit FaultyServer(std::string body) : content(std::move(body)) {
    // Honest: full file or the requested suffix.
    server.Get("/file", [this](const httplib::Request& request, httplib::Response& response) {
      note(request);
      size_t offset = rangeStart(request);
      if (offset > 0) {
        if (offset >= content.size()) {
          response.status = 416;
          return;
        }
        response.status = 206;
        response.set_content(content.substr(offset), "application/octet-stream");
        return;
      }
      response.set_content(content, "application/octet-stream");
    });
    // The first request stops halfway; later ones behave.
    server.Get("/drop", [this](const httplib::Request& request, httplib::Response& response) {
      bool first = note(request) == 1;
      size_t offset = rangeStart(request);
      std::string body = content.substr(offset);
      response.status = offset > 0 ? 206 : 200;
      size_t cut = first ? body.size() / 2 : body.size();
      response.set_content_provider(body.size(), "application/octet-stream",
                                    [body, cut](size_t at, size_t, httplib::DataSink& sink) {
                                      if (at >= cut) return false;  // connection closed mid-body
                                      return sink.write(body.data() + at, std::min<size_t>(cut - at, 16384));
                                    });
    });
    server.Get("/norange", [this](const httplib::Request& request, httplib::Response& response) {
      note(request);
      response.set_content(content, "application/octet-stream");
    });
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
      if (!wrong.empty()) wrong[wrong.size() / 2] ^= 0x55;
      response.set_content(wrong, "application/octet-stream");
    });
    server.Get("/endless", [this](const httplib::Request& request, httplib::Response& response) {
      note(request);
      response.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        static const std::string chunk(65536, 'z');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    server.Get("/slow", [this](const httplib::Request& request, httplib::Response& response) {
      note(request);
      size_t offset = rangeStart(request);
      response.status = offset > 0 ? 206 : 200;
      std::string body = content.substr(offset);
      response.set_content_provider(body.size(), "application/octet-stream",
                                    [body](size_t at, size_t, httplib::DataSink& sink) {
                                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                      return sink.write(body.data() + at, std::min<size_t>(body.size() - at, 4096));
                                    });
    });
    start();
  }

  std::string url(const std::string& path) const { return origin() + path; }
  std::string range() {
    std::lock_guard lock(mutex);
    return lastRange;
  }

 private:
  int note(const httplib::Request& request) {
    std::lock_guard lock(mutex);
    lastRange = request.get_header_value("Range");
    return ++requests;
  }
  static size_t rangeStart(const httplib::Request& request) {
    std::string range = request.get_header_value("Range");
    if (range.rfind("bytes=", 0) != 0) return 0;
    return std::stoull(range.substr(6));
  }
};

}  // namespace dv::testing
