// A private PostgreSQL cluster for a test: its own folder, a free loopback port, trust logins for
// one user, stopped and removed at the end. Run as root, the cluster runs as the system's
// "postgres" user (the server refuses to run as root). skipReason() says why none could start.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/sockets.h"

namespace dv::testing {

class PostgresCluster {
 public:
  PostgresCluster();
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  const std::string& skipReason() const { return reason_; }
  std::string address() const { return "postgresql://dv@127.0.0.1:" + std::to_string(port_) + "/postgres"; }
  void stop();

 private:
  std::string reason_, folder_, run_, ctl_;
  int port_ = 0;
  bool started_ = false;
};

}  // namespace dv::testing
