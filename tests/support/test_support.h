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

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

// Incompressible bytes, the same for the same seed: only a patch that refers to an old file
// holding them can be small.
std::string noise(size_t size, uint64_t seed);

// A real HTTP server on 127.0.0.1 with a port chosen by the system, served on its own thread.
class LoopbackServer {
 public:
  httplib::Server server;
  int port = 0;

  void start();
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Ends the server once every request being answered has ended. A subclass whose handlers
  // read its own members calls this in its destructor: those members are gone before ours runs.
  void stop();
  ~LoopbackServer();

 private:
  std::thread thread_;
};

}  // namespace dv::testing
