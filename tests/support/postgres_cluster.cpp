/*
 * Starts a throwaway PostgreSQL server through the shell and takes it down again. The constructor
 * finds the programs, makes a folder, runs initdb and then pg_ctl; the first step to fail leaves
 * its reason and ends the work. started_ is set only after the last step, and stop relies on it.
 */
#include "support/postgres_cluster.h"

namespace dv::testing {

PostgresCluster::PostgresCluster() {
  std::string bin;
  std::error_code ignored;
  // A missing folder gives an empty loop. With several versions installed, the last one listed
  // wins.
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ignored))
    if (std::filesystem::exists(entry.path() / "bin/pg_ctl")) bin = (entry.path() / "bin").string();
  if (bin.empty()) {
    reason_ = "PostgreSQL is not installed (/usr/lib/postgresql/*/bin/pg_ctl)";
    return;
  }
  char folder[] = "/tmp/dv-pg-XXXXXX";
  if (!::mkdtemp(folder)) {
    reason_ = "no folder for the cluster";
    return;
  }
  folder_ = folder;
  port_ = freeLoopbackPort();
  std::string as = "";
  if (::geteuid() == 0) {
    // mkdtemp's folder is open to its owner only, so the postgres user must own it before initdb
    // runs.
    if (std::system(("chown postgres '" + folder_ + "' 2>/dev/null").c_str()) != 0) {
      reason_ = "running as root without a postgres user to run the cluster";
      return;
    }
    as = "runuser -u postgres -- ";
  }
  run_ = as;
  ctl_ = bin + "/pg_ctl";
  std::string init =
      as + "'" + bin + "/initdb' -D '" + folder_ + "/data' -U dv -A trust --no-sync >'" + folder_ + "/init.log' 2>&1";
  // With -w, pg_ctl returns once the server is ready or 30 s have passed. The socket goes into the
  // private folder too.
  std::string start = as + "'" + ctl_ + "' -D '" + folder_ + "/data' -l '" + folder_ +
                      "/server.log' -w -t 30 -o \"-p " + std::to_string(port_) + " -k '" + folder_ +
                      "' -c listen_addresses=127.0.0.1 -c fsync=off\" start >/dev/null 2>&1";
  if (std::system(init.c_str()) != 0) {
    reason_ = "initdb failed";
    return;
  }
  if (std::system(start.c_str()) != 0) {
    reason_ = "the cluster did not start";
    return;
  }
  started_ = true;
}

PostgresCluster::~PostgresCluster() {
  stop();
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

void PostgresCluster::stop() {
  if (!started_) return;
  // Cleared first, so the destructor's call after an explicit stop does nothing.
  started_ = false;
  std::system((run_ + "'" + ctl_ + "' -D '" + folder_ + "/data' -m immediate -w stop >/dev/null 2>&1").c_str());
}

}  // namespace dv::testing
