// The update server at real traffic, against nginx in the same run, all on 127.0.0.1:
//   players   launchers checking every 300 s (the manifest, kept-alive connections) through the
//             deployment's nginx, for 50,000, 100,000 and 150,000 players: failures, p50, p99;
//   cpu       CPU time per request of health against nginx serving a file of the same size;
//   slow      health p99 while 200 slow readers and 200 slow-header connections hang on;
//   logins    manifest p99 while 200 sign-ins arrive at once;
//   garbage   the server's peak memory after 300 MB without a line end on one connection.
// Usage: bench_update_server SERVER_BINARY SOURCE_DIR [SECONDS_PER_PLAYER_LOAD]
// Every loop is bounded in count and time.
#include <httplib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/sockets.h"
#include "support/temp_dir.h"
#include "update_server.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Makes the parent folders first, so callers can name nested paths. The temporary stream closes at
// the end of the statement, so the file is complete before a process that reads it is started.
void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Reads to the end of the stream instead of asking for a size, because /proc files report a size
// of 0. A file that cannot be opened gives an empty string.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// CPU seconds (user + system) of a process so far.
double cpuSeconds(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  // The second field of stat is the command name in parentheses, and it may itself hold spaces or
  // parentheses. Splitting therefore starts after the last one, at the third field.
  auto close = stat.rfind(')');
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < stat.size()) {
    size_t end = stat.find(' ', at);
    fields.push_back(stat.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // fields[0] is stat's field 3, so fields[11] and fields[12] are fields 14 and 15, user and
  // system time in clock ticks. At 100 ticks per second, 250 + 50 ticks give 3.0 s.
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A /proc/<pid>/status figure in MB ("VmRSS", "VmHWM").
double memoryMB(pid_t pid, const std::string& name) {
  std::string status = readText("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find(name + ":");
  // The kernel gives the figure in kB, and stod skips the blanks before it and stops at the unit:
  // "VmRSS: 20480 kB" gives 20.0. A missing name gives 0.
  return at == std::string::npos ? 0 : std::stod(status.substr(at + name.size() + 1)) / 1024.0;
}

// Takes a copy because it sorts. The index is fraction * count rounded down and held to the last
// element: p99 of 200 values is index 198, the second largest, and of 100 values index 99, the
// largest. No values give 0.
double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A child process and the loopback port it was told to listen on. The unique_ptr makes a Node
// movable but not copyable, so each process has one owner.
struct Node {
  std::unique_ptr<dv::testing::ChildProcess> process;
  int port = 0;
};

// Tries up to 400 times with 25 ms between tries, about 10 s plus the time of the probes. Any HTTP
// answer counts, even an error status. Certificate checks are off because this asks only whether
// the port answers.
bool waitForPort(int port, bool tls) {
  for (int i = 0; i < 400; ++i) {
    if (tls) {
      httplib::SSLClient probe("127.0.0.1", port);
      probe.enable_server_certificate_verification(false);
      if (probe.Get("/api/v1/health")) return true;
    } else {
      httplib::Client probe("127.0.0.1", port);
      if (probe.Get("/api/v1/health")) return true;
    }
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

}  // namespace

// Builds a repository, starts the server and two nginx processes, then runs the loads one after
// another so that they do not disturb each other's figures. Returns 2 for wrong usage and 1 when
// setup fails; a missed goal is only printed and does not change the exit code.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_update_server SERVER_BINARY SOURCE_DIR [SECONDS]\n");
    return 2;
  }
  const std::string serverBinary = argv[1], source = argv[2];
  // Sets the length of each player load only. Text that is not a number becomes 0 in atoi and is
  // then raised to 3.
  const int seconds = argc > 3 ? std::max(3, std::atoi(argv[3])) : 15;
  if (!fs::exists("/usr/sbin/nginx")) {
    std::printf("no nginx here (/usr/sbin/nginx): skipped\n");
    return 0;
  }
  // Declared before the nodes, so it is destroyed after them and the folder outlives their
  // ChildProcess objects.
  dv::testing::TempDir temp;
  const std::string repo = temp.file("repo");
  // A manifest of a real release's size, a large file for slow readers, and one as big as
  // health's answer for nginx's side of the CPU comparison.
  std::string manifest = "{\"files\":[";
  // 300 entries of 200 bytes with their commas make a body of about 60 kB. The loads look at the
  // status at most, so only the size matters.
  for (int i = 0; i < 300; ++i) manifest += (i ? "," : "") + std::string(200, 'm');
  manifest += "]}";
  writeText(repo + "/manifests/release.json", manifest);
  writeText(repo + "/files/big", std::string(64 << 20, 'b'));
  // The static peer has the repository as its root, so this file answers the same URL as the
  // server's health. waitForPort, the CPU comparison and the slow-client load all depend on that.
  writeText(repo + "/api/v1/health", "{\"ok\":true,\"requireAuth\":false}\n");
  writeText(temp.file("accounts.json"),
            "{\"users\":[" + dv::server::makeAccountJson("ivan", "secret-pass", "tester", "ЗБТ") + "]}");

  Node server;
  server.port = dv::testing::freeLoopbackPort();
  server.process = std::make_unique<dv::testing::ChildProcess>(
      serverBinary,
      std::vector<std::string>{"--repo", repo, "--db", temp.file("repo.db"), "--accounts", temp.file("accounts.json"),
                               "--listen", "127.0.0.1:" + std::to_string(server.port), "--quiet", "--trusted-proxy",
                               "127.0.0.1"},
      std::vector<std::string>{});
  if (!waitForPort(server.port, false)) {
    std::printf("the server did not start: %s\n", server.process->stderrText().c_str());
    return 1;
  }

  // nginx: the deployment's configuration in front of the server, and a plain static peer on
  // the same folder; each one process, so its CPU time is one /proc entry.
  const std::string tls = temp.file("tls");
  fs::create_directories(tls);
  std::string script = "cd '" + tls +
                       "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
                       "-out ca.pem -days 2 -subj '/CN=DV Bench CA' && openssl req -newkey ec -pkeyopt "
                       "ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr -subj '/CN=127.0.0.1' && "
                       "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && openssl x509 -req -in server.csr -CA "
                       "ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san.ext";
  // The script is placed inside double quotes here, so it may use only single quotes itself.
  if (std::system(("bash -c \"" + script + "\" >/dev/null 2>&1").c_str()) != 0) return 1;
  // Staying in the foreground without a master makes the child's pid the one that serves requests,
  // which cpuSeconds and memoryMB rely on. The user directive is added only for root, as nginx
  // ignores it with a warning otherwise.
  const std::string globals =
      ::geteuid() == 0 ? "daemon off; master_process off; user root;" : "daemon off; master_process off;";
  auto startNginx = [&](const std::string& name, std::string config, bool tlsOn) {
    Node node;
    node.port = dv::testing::freeLoopbackPort();
    const std::string runtime = temp.file(name);
    fs::create_directories(runtime);
    // Each placeholder is replaced until none is left, as @RUNTIME@ occurs many times. The search
    // restarts at the beginning after each replacement, so a value must never contain its own
    // placeholder or the loop would not end.
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"@LISTEN@", "127.0.0.1:" + std::to_string(node.port)},
                                                          {"@CERT@", tls + "/server.pem"},
                                                          {"@KEY@", tls + "/server.key"},
                                                          {"@REPO@", repo},
                                                          {"@UPSTREAM@", "127.0.0.1:" + std::to_string(server.port)},
                                                          {"@RUNTIME@", runtime}})
      for (size_t at; (at = config.find(key)) != std::string::npos;) config.replace(at, key.size(), value);
    writeText(runtime + "/nginx.conf", config);
    node.process = std::make_unique<dv::testing::ChildProcess>(
        "/usr/sbin/nginx", std::vector<std::string>{"-c", runtime + "/nginx.conf", "-p", runtime, "-g", globals},
        std::vector<std::string>{});
    if (!waitForPort(node.port, tlsOn))
      std::printf("nginx %s did not start: %s\n", name.c_str(), node.process->stderrText().c_str());
    return node;
  };
  Node deployment = startNginx("deploy", readText(source + "/tools/dv-update-server/deploy/nginx.conf"), true);
  // The request limit per connection is far above the 5,000 that one client sends in the CPU run,
  // so reconnecting does not enter that figure. All temporary paths lie in the runtime folder, so
  // nginx's built-in ones are not needed.
  Node peer = startNginx("peer",
                         "pid @RUNTIME@/nginx.pid; error_log @RUNTIME@/error.log warn; events {} http { "
                         "access_log off; default_type application/json; sendfile on; tcp_nodelay on; "
                         "keepalive_requests 100000; client_body_temp_path @RUNTIME@/body; proxy_temp_path "
                         "@RUNTIME@/proxy; fastcgi_temp_path @RUNTIME@/f; uwsgi_temp_path @RUNTIME@/u; "
                         "scgi_temp_path @RUNTIME@/s; server { listen @LISTEN@; root @REPO@; } }",
                         false);
  std::printf("load average: %s", readText("/proc/loadavg").c_str());

  // --- players through the deployment
  for (int players : {50'000, 100'000, 150'000}) {
    // Each player checks once in 300 s, so 150,000 players make 500 checks per second, or 7,500
    // checks in 15 s.
    const double rate = players / 300.0;
    const int connections = 64;
    // The first check is due a little later, which gives the threads time to start.
    const auto start = Clock::now() + 200ms;
    const int total = static_cast<int>(rate * seconds);
    // next hands out check numbers, so each check is made once, by whichever connection is free.
    std::atomic<int> next{0}, failed{0};
    // One list per thread needs no lock; they are merged after the join.
    std::vector<std::vector<double>> latencies(connections);
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c)
      threads.emplace_back([&, c] {
        httplib::SSLClient client("127.0.0.1", deployment.port);
        // Unlike the probe in waitForPort, these clients verify the certificate, against the CA
        // made above. The connection opens with the first request, so that check's latency
        // includes the TLS handshake.
        client.set_ca_cert_path((tls + "/ca.pem").c_str());
        client.set_read_timeout(10s);
        client.set_keep_alive(true);
        for (int i; (i = next++) < total;) {
          // Latency from when the check was due, so a server that falls behind shows it.
          auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
          // At 500 checks per second, check 250 is due 0.5 s after start. A time already past
          // returns at once, so a backlog is worked off without pauses.
          std::this_thread::sleep_until(due);
          auto answer = client.Get("/api/v1/manifest/release");
          if (!answer || answer->status != 200) ++failed;
          // Failed checks are recorded too, so a timeout raises the percentiles instead of
          // dropping out of them.
          latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
        }
      });
    for (auto& thread : threads) thread.join();
    std::vector<double> all;
    for (auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
    std::printf(
        "players %6d (%.0f checks/s for %d s through nginx): %d checks, %d failed, p50 %.1f ms, p99 %.1f ms "
        "(goal at 100,000: 0 failed, p99 <= 1000 ms)\n",
        players, rate, seconds, total, failed.load(), percentile(all, 0.5), percentile(all, 0.99));
  }

  // --- CPU per request: health on the server against nginx serving the same bytes
  auto cpuPerRequest = [&](const Node& node, const std::string& path) {
    constexpr int kThreads = 4, kEach = 5000;
    // Only the node's own process is read, so the clients' CPU time stays out. The difference is
    // spread over 4 * 5,000 = 20,000 requests: 2 s of CPU time gives 100 us each.
    double before = cpuSeconds(node.process->id());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        httplib::Client client("127.0.0.1", node.port);
        client.set_keep_alive(true);
        for (int i = 0; i < kEach; ++i) (void)client.Get(path);
      });
    for (auto& thread : threads) thread.join();
    return (cpuSeconds(node.process->id()) - before) * 1e6 / (kThreads * kEach);
  };
  // Goes straight to the server's port, so the deployment's nginx adds nothing to the figure.
  double serverCpu = cpuPerRequest(server, "/api/v1/health");
  double nginxCpu = cpuPerRequest(peer, "/api/v1/health");
  std::printf(
      "cpu per request: server health %.1f us, nginx static file of the same size %.1f us, ratio %.2f "
      "(goal <= 2)\n",
      serverCpu, nginxCpu, nginxCpu > 0 ? serverCpu / nginxCpu : 0);

  // --- slow clients
  auto slowClients = [&](const Node& node) {
    // Opens all the slow connections, then times health requests beside them. The sockets stay
    // open until the last sample, since closing them earlier would lift the load.
    std::vector<int> sockets;
    for (int i = 0; i < 400; ++i) {
      int socket = ::socket(AF_INET, SOCK_STREAM, 0);
      // Set before connect, because the receive buffer influences the window announced in the
      // handshake. With a small one, the unread 64 MiB file soon stops flowing and its sender has
      // to hold the rest.
      int small = 4096;
      ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      auto address = dv::testing::loopbackAddress(node.port);
      if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        continue;
      }
      // The first 200 send a whole request and never read the answer. The others leave out the
      // blank line that ends the headers, so their requests stay unfinished.
      std::string start = i < 200 ? "GET /files/big HTTP/1.1\r\nHost: x\r\n\r\n" : "GET /api/v1/health HTTP/1.1\r\n";
      (void)::send(socket, start.data(), start.size(), MSG_NOSIGNAL);
      sockets.push_back(socket);
    }
    std::vector<double> latencies;
    // Keep-alive is off by default in this client, so each sample also has to get a new connection
    // accepted.
    httplib::Client client("127.0.0.1", node.port);
    client.set_read_timeout(30s);
    auto until = Clock::now() + 8s;
    for (int i = 0; i < 200 && Clock::now() < until; ++i) {
      // Sockets are stored in the order they were opened, so with all 400 connected the second
      // half is the slow senders. Their extra lines go out at samples 0, 40, 80, 120 and 160.
      if (i % 40 == 0)  // the slow senders send one more header line now and then
        for (size_t s = sockets.size() / 2; s < sockets.size(); ++s)
          (void)::send(sockets[s], "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
      auto started = Clock::now();
      auto answer = client.Get("/api/v1/health");
      // A request without an answer counts as 30 s, the read timeout, so that failures worsen the
      // p99.
      latencies.push_back(answer ? millisecondsSince(started) : 30'000.0);
      std::this_thread::sleep_for(20ms);
    }
    for (int socket : sockets) ::close(socket);
    return percentile(latencies, 0.99);
  };
  double serverSlow = slowClients(server), nginxSlow = slowClients(peer);
  std::printf(
      "slow clients (200 slow readers, 200 slow senders): health p99 server %.1f ms, nginx %.1f ms "
      "(goal <= 50 ms)\n",
      serverSlow, nginxSlow);

  // --- login burst
  {
    std::vector<std::thread> signIns;
    std::atomic<int> answered{0}, busy{0};
    for (int i = 0; i < 200; ++i)
      signIns.emplace_back([&, i] {
        httplib::Client client("127.0.0.1", server.port);
        // Long enough that a sign-in waiting its turn behind the others can still count as
        // answered.
        client.set_read_timeout(60s);
        (void)i;
        auto answer =
            client.Post("/api/v1/auth/login", R"({"username":"ivan","password":"secret-pass"})", "application/json");
        if (answer) ++answered;
        // A 503 is counted in both figures, so busy is a part of answered.
        if (answer && answer->status == 503) ++busy;
      });
    std::vector<double> latencies;
    httplib::Client client("127.0.0.1", server.port);
    client.set_read_timeout(30s);
    // The main thread samples while the sign-ins run. With 100 samples, the p99 printed below is
    // the slowest one.
    for (int i = 0; i < 100; ++i) {
      auto started = Clock::now();
      auto answer = client.Get("/api/v1/manifest/release");
      latencies.push_back(answer ? millisecondsSince(started) : 30'000.0);
      std::this_thread::sleep_for(10ms);
    }
    // The counters may be read only after every sign-in has ended.
    for (auto& thread : signIns) thread.join();
    std::printf(
        "login burst (200 at once): manifest p99 %.1f ms (goal <= 100 ms); %d answered, %d of them 503 "
        "busy\n",
        percentile(latencies, 0.99), answered.load(), busy.load());
  }

  // --- garbage on one connection
  auto garbage = [&](const Node& node) {
    // Uses the current VmRSS, not VmHWM, because VmHWM is the peak of the process's whole life and
    // would include the earlier loads.
    double before = memoryMB(node.process->id(), "VmRSS");
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    auto address = dv::testing::loopbackAddress(node.port);
    ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    dv::testing::setTimeouts(socket, 5);
    const std::string chunk(1 << 20, 'g');
    size_t sent = 0;
    double peak = before;
    while (sent < (size_t{300} << 20)) {
      // Without MSG_NOSIGNAL, sending to a connection the other side has closed would raise
      // SIGPIPE and end the benchmark.
      ssize_t n = ::send(socket, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      // A refused or failed send ends the loop early, so sent tells how much was taken before
      // that.
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
      peak = std::max(peak, memoryMB(node.process->id(), "VmRSS"));
    }
    ::close(socket);
    // The name is chosen by comparing addresses, so the lambda must take the node by reference; a
    // copy would never match.
    std::printf("  %s: RSS %.1f MB before, %.1f MB at most while %zu MB were accepted\n",
                &node == &server ? "server" : "nginx", before, peak, sent >> 20);
    return peak;
  };
  std::printf("garbage (300 MB without a line end on one connection; goal <= 64 MB):\n");
  double serverPeak = garbage(server), nginxPeak = garbage(peer);
  std::printf("  peak RSS server %.1f MB, nginx %.1f MB\n", serverPeak, nginxPeak);

  // The proxy is stopped before the server behind it.
  for (Node* node : {&deployment, &peer, &server}) {
    node->process->signal(SIGTERM);
    node->process->wait(10s);
  }
  return 0;
}
