/*
 * Reads and writes whole files in binary, makes repeatable pseudo-random bytes, and runs an HTTP
 * server on its own thread from start until stop or destruction.
 */
#include "support/test_support.h"

namespace dv::testing {

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string noise(size_t size, uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t word = generator();
    // The last word is cut to fit: for size 10 the second pass copies only 2 bytes.
    std::memcpy(bytes.data() + i, &word, std::min<size_t>(8, size - i));
  }
  return bytes;
}

void LoopbackServer::start() {
  port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  thread_ = std::thread([this] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::stop() {
  server.stop();
  // Not joinable before start or after an earlier stop, so the destructor can call stop again.
  if (thread_.joinable()) thread_.join();
}

LoopbackServer::~LoopbackServer() { stop(); }

}  // namespace dv::testing
