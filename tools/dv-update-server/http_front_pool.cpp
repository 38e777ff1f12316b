// The connection handling of the Windows test build: the library's own thread pool. That server
// serves only tests in the same process; the bounded front is the Linux tool's.
#include "http_front.h"

#include <fmt/format.h>

namespace dv::server {

struct HttpFront::Impl {
  LibraryServer& library;
};

HttpFront::HttpFront(FrontOptions, LibraryServer& library, Classify) : impl_(std::make_unique<Impl>(Impl{library})) {}

HttpFront::~HttpFront() = default;

Result<int> HttpFront::bind(const std::string& host, int port) {
  int bound = port == 0 ? impl_->library.bind_to_any_port(host) : (impl_->library.bind_to_port(host, port) ? port : -1);
  if (bound < 0) return fail(fmt::format("cannot listen on {}:{}", host, port));
  return bound;
}

bool HttpFront::serve() { return impl_->library.listen_after_bind(); }
void HttpFront::stop() { impl_->library.stop(); }
bool HttpFront::keepsIdleConnectionsWithoutWorkers() { return false; }

}  // namespace dv::server
