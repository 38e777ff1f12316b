// Shared test helpers: temporary folders, a private HOME for the whole test process, and a
// loopback HTTP server on a free port.
#pragma once

#include <httplib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace dv::testing {

inline void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Incompressible bytes, the same for the same seed: only a patch that refers to an old file
// holding them can be small.
inline std::string noise(size_t size, uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t word = generator();
    std::memcpy(bytes.data() + i, &word, std::min<size_t>(8, size - i));
  }
  return bytes;
}

// A real HTTP server on 127.0.0.1 with a port chosen by the system, served on its own thread.
class LoopbackServer {
 public:
  httplib::Server server;
  int port = 0;

  void start() {
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Ends the server once every request being answered has ended. A subclass whose handlers
  // read its own members calls this in its destructor: those members are gone before ours runs.
  void stop() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  ~LoopbackServer() { stop(); }

 private:
  std::thread thread_;
};

}  // namespace dv::testing
