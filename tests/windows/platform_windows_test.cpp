// The Windows facilities of the platform layer, run under wine: HTTPS through Schannel with a
// test CA, the token's data protection, starting the game, replacing the running launcher, and
// cancelling a stalled download.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/crypto.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/secret.h"
#include "platform/system.h"
#include "support/disk_steps.h"
#include "support/release_fixture.h"
#include "updater/self_update.h"

namespace dv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::writeFile;

// A path from UTF-8 text (std::filesystem would read a std::string in the narrow code page).
fs::path u8path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

// scripts/test-windows serves the Linux update server over TLS and names the CAs here.
struct TlsPeer {
  std::string origin = platform::getEnv("DV_TEST_HTTPS_ORIGIN");
  std::string trustedCa = platform::getEnv("DV_TEST_CA_FILE");
  std::string otherCa = platform::getEnv("DV_TEST_OTHER_CA_FILE");
  // One empty variable is enough to skip the HTTPS test, so the other tests can run without the
  // TLS peer.
  bool present() const { return !origin.empty() && !trustedCa.empty() && !otherCa.empty(); }
};

Result<int> fetchStatus(const std::string& url) {
  // The client lives for one call, so the second fetch of the test cannot use a connection held by
  // the client of the first.
  platform::HttpClient client;
  platform::HttpRequest request;
  request.url = url;
  // Bounds the whole exchange, so a peer that does not answer gives an error instead of hanging
  // the test run.
  auto [context, cancel] = withTimeout(Context(), 15s);
  auto response = client.send(context, request);
  if (!response) return fail(response.error());
  return (*response)->status();
}

// Fetches the same address twice and changes nothing but the CA file in between, so the differing
// outcome comes from the choice of CA.
TEST(WindowsHttps, TrustsTheConfiguredCaAndRefusesAnyOther) {
  TlsPeer peer;
  if (!peer.present()) GTEST_SKIP() << "needs the TLS peer that scripts/test-windows starts";
  testing::setEnv("SSL_CERT_FILE", peer.trustedCa);
  auto trusted = fetchStatus(peer.origin + "/api/v1/health");
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(*trusted, 200);

  testing::setEnv("SSL_CERT_FILE", peer.otherCa);
  auto refused = fetchStatus(peer.origin + "/api/v1/health");
  // Unset before the ASSERT below, which leaves the test when it fails and would pass the wrong CA
  // on to later tests.
  testing::unsetEnv("SSL_CERT_FILE");
  ASSERT_FALSE(refused) << "a certificate from an untrusted CA was accepted";
  // Just the beginning is compared, the method and the quoted address; the reason after the colon
  // is left open.
  EXPECT_TRUE(refused.error().message().starts_with("Get \"" + peer.origin + "/api/v1/health\": "))
      << refused.error().message();
}

TEST(WindowsSecret, RoundTripsAndRefusesATamperedBlob) {
  const std::string token = "сессия-0123456789abcdef";
  auto protectedText = platform::protectSecret("unused", token);
  ASSERT_TRUE(protectedText) << protectedText.error().message();
  EXPECT_EQ(protectedText->find("0123456789abcdef"), std::string::npos);
  auto plain = platform::unprotectSecret("unused", *protectedText);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, token);

  // Decoded first, so that the damage is done to the protected bytes and not to their base64 text.
  // The first two damaged texts are valid base64 again and must be refused for their content.
  auto blob = platform::base64Decode(*protectedText);
  ASSERT_TRUE(blob);
  struct Case {
    const char* name;
    std::string text;
  };
  std::string flipped = *blob;
  // Needs a blob of at least 20 bytes; with a shorter one the unsigned index would wrap around.
  flipped[flipped.size() - 20] ^= 0x01;
  const Case refused[] = {
      {"one bit flipped near the end", platform::base64Encode(flipped)},
      {"cut short", platform::base64Encode(blob->substr(0, blob->size() / 2))},
      {"not base64 at all", "the token itself"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(platform::unprotectSecret("unused", c.text));
  }
}

// What the helper game wrote about its own start.
std::map<std::string, std::vector<std::string>> waitReport(const std::string& folder) {
  const fs::path path = u8path(folder) / "game-report.txt";
  // Waits up to 400 x 25 ms = 10 s for the file to appear, not for it to be complete. The test
  // below has already waited for the game to exit, so nothing is being written by then.
  for (int i = 0; i < 400 && !fs::exists(path); ++i) std::this_thread::sleep_for(25ms);
  std::map<std::string, std::vector<std::string>> report;
  std::istringstream lines(readFile(path.string()));
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first "=", so "env=A=b" is filed under "env" as "A=b". Repeated keys collect
    // their values in file order, which keeps the arguments in sequence. A line without "="
    // becomes both key and value, since npos + 1 is 0.
    auto eq = line.find('=');
    report[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return report;
}

TEST(WindowsProcess, StartsTheGameWithItsFolderEnvironmentAndOnlyTheHandlesMeant) {
  testing::TempDir temp;
  // Cyrillic letters and a space in the folder check that the path reaches the system as Unicode
  // and in one piece.
  const std::string folder = temp.file("Игры/DV Varer");
  fs::create_directories(u8path(folder) / "bin");
  fs::copy_file(DV_TEST_GAME_PATH, u8path(folder) / "bin" / "DV Varer.exe");
  // An inheritable handle, as any library might leave one: it must not reach the game.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE stray = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(stray, nullptr);
  // An inherited handle has the same value in the child, so its number is enough for the game to
  // look for it.
  testing::setEnv("DV_TEST_PROBE_HANDLE", std::to_string(reinterpret_cast<uintptr_t>(stray)));
  testing::setEnv("dv_session_token", "inherited");  // the same name to Windows, whatever its case

  platform::ProcessStart start;
  start.executable = folder + "\\bin\\DV Varer.exe";
  // Each of the last four breaks a plain join with spaces: a space splits, an inner quote ends the
  // quoting, a backslash at the end would escape the closing quote, and an empty argument would
  // vanish.
  start.args = {"-windowed", "two words", "say \"hi\"", "C:\\path with\\trailing\\", ""};
  start.workingDir = folder;
  start.environment = {
      {"DV_SESSION_TOKEN", "s-1"}, {"DV_AUTH_SERVER", "https://auth.example"}, {"DV_TEST_EXIT_CODE", "7"}};
  auto id = platform::startProcess(start);
  testing::unsetEnv("dv_session_token");
  ASSERT_TRUE(id) << id.error().message();
  // The 7 was requested through DV_TEST_EXIT_CODE, so it also shows that the added environment
  // arrived.
  EXPECT_EQ(platform::waitProcess(*id), 7);
  // Closed after the game has ended: while it ran, the handle was open here and could have been
  // inherited.
  CloseHandle(stray);
  testing::unsetEnv("DV_TEST_PROBE_HANDLE");

  auto report = waitReport(folder);
  ASSERT_EQ(report["cwd"].size(), 1u);
  EXPECT_EQ(u8path(report["cwd"][0]), fs::canonical(u8path(folder)));
  EXPECT_EQ(report["arg"],
            (std::vector<std::string>{"-windowed", "two words", "say \"hi\"", "C:\\path with\\trailing\\", ""}));
  EXPECT_TRUE(report["fd"].empty()) << "the stray handle was inherited";
  std::vector<std::string> tokens, servers;
  bool systemRootKept = false;
  for (const auto& entry : report["env"]) {
    std::string name = entry.substr(0, entry.find('='));
    // Windows ignores case in variable names, so they are compared in capitals. The cast matters
    // because toupper is undefined for negative char values, which UTF-8 bytes can be.
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "DV_SESSION_TOKEN") tokens.push_back(entry.substr(entry.find('=') + 1));
    if (name == "DV_AUTH_SERVER") servers.push_back(entry.substr(entry.find('=') + 1));
    systemRootKept = systemRootKept || name == "SYSTEMROOT";
  }
  // All matches were collected, so an inherited "dv_session_token" left beside the new one would
  // make two entries and fail here.
  EXPECT_EQ(tokens, std::vector<std::string>{"s-1"});
  EXPECT_EQ(servers, std::vector<std::string>{"https://auth.example"});
  EXPECT_TRUE(systemRootKept) << "the rest of the environment is inherited";
}

TEST(WindowsProcess, AMissingProgramIsAnError) {
  platform::ProcessStart start;
  start.executable = "C:\\nowhere\\absent.exe";
  auto id = platform::startProcess(start);
  ASSERT_FALSE(id);
  // The path stands in the message with its backslashes as they are, not doubled.
  EXPECT_TRUE(id.error().message().starts_with("exec: \"C:\\nowhere\\absent.exe\": ")) << id.error().message();
}

// Replacing a file flushes the new data on the handle that wrote it before the move names it;
// the move itself is written through. (Wine cannot cut the power: only the order is seen here.)
TEST(WindowsDurableReplace, FlushesTheNewDataBeforeTheMove) {
  testing::TempDir temp;
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file there yet
  };
  for (const Case& c : {Case{"new file", nullptr}, Case{"over an older file", "older settings"}}) {
    SCOPED_TRACE(c.name);
    // Each case has its own file name, so the file left by the first does not turn up as an older
    // file in the second.
    const std::string path = temp.file(std::string("settings-") + (c.before ? "2" : "1") + ".json");
    if (c.before) writeFile(path, c.before);
    // Created after the older file is written and gone at the end of each round, so it sees the
    // steps of one replacement.
    testing::DiskStepRecorder recorder;
    auto replaced = platform::replaceFile(path, "{\"new\":true}", 0600);
    ASSERT_TRUE(replaced) << replaced.error().error.message();
    EXPECT_EQ(readFile(path), "{\"new\":true}");
    EXPECT_FALSE(fs::exists(u8path(path + ".tmp")));
    auto steps = recorder.steps();
    long write = testing::findStep(steps, platform::DiskStep::Write, path + ".tmp");
    long flush = testing::findStep(steps, platform::DiskStep::FlushFile, path + ".tmp");
    long move = testing::findRenameOnto(steps, path);
    // Checked before the order is compared: a negative index for a missing write would pass the
    // EXPECT_LT below.
    ASSERT_GE(write, 0);
    ASSERT_GE(flush, 0);
    ASSERT_GE(move, 0);
    EXPECT_LT(write, flush);
    EXPECT_LT(flush, move);
  }
  // Flushing a file that another handle holds open for writing works; a missing one fails.
  const std::string open = temp.file("held.pak");
  writeFile(open, "data");
  // Sharing for writing is what lets flushFile open the file a second time, as Windows flushes
  // through a handle with write access.
  HANDLE held = CreateFileW(u8path(open).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(platform::flushFile(open));
  CloseHandle(held);
  EXPECT_FALSE(platform::flushFile(temp.file("absent.pak")));
}

// Adds nothing to the fixture; it gives the test a suite name of its own.
class WindowsSelfUpdate : public testing::ReleaseFixture {};

// Windows cannot delete a running program's file but can rename it: the swap relies on that.
TEST_F(WindowsSelfUpdate, ReplacesTheRunningExecutable) {
  std::string build = temp.file("launcher-build/DV Raro Daruri.exe");
  fs::create_directories(fs::path(build).parent_path());
  fs::copy_file(DV_TEST_NEW_LAUNCHER_PATH, build);
  release::LauncherOptions options;
  options.keyFile = keyFile();
  options.repo = repo();
  options.executable = build;
  options.version = "0.9.5";
  auto release = release::signLauncher(options);
  ASSERT_TRUE(release) << release.error().message();
  writeFile(gameSource() + "/DV Varer.exe", "game");
  publish("1.0.0");
  startServer();

  fs::create_directories(fs::path(selfExecutable()).parent_path());
  // The sleeper plays the launcher in use: it keeps running from this path while the update
  // replaces it.
  fs::copy_file(DV_TEST_SLEEPER_PATH, selfExecutable());
  platform::ProcessStart running;
  running.executable = selfExecutable();
  auto id = platform::startProcess(running);
  ASSERT_TRUE(id) << id.error().message();
  // With an error code, remove returns false instead of throwing. The check proves the premise: if
  // the file could be deleted, the swap by renaming would not be put to the test.
  std::error_code error;
  EXPECT_FALSE(fs::remove(selfExecutable(), error)) << "a running program's file was deleted";

  auto app = makeApp(origin);
  testing::DiskStepRecorder recorder;
  auto applied = app->engine->applySelfUpdateAt(selfExecutable(), Context(), origin, &*release, "", nullptr);
  ASSERT_TRUE(applied) << applied.error().message();
  // The path now holds the new build, while the sleeper runs on from the renamed file.
  EXPECT_EQ(readFile(selfExecutable()), readFile(DV_TEST_NEW_LAUNCHER_PATH));
  EXPECT_EQ(readFile(selfExecutable() + ".old"), readFile(DV_TEST_SLEEPER_PATH));
  // The new executable's data is flushed before the running one is moved aside.
  auto steps = recorder.steps();
  long flushed = testing::findStep(steps, platform::DiskStep::FlushFile, selfExecutable() + ".new");
  ASSERT_GE(flushed, 0);
  // A rename that was not recorded fails here too, as its negative index cannot be greater than
  // `flushed`.
  EXPECT_LT(flushed, testing::findStep(steps, platform::DiskStep::Rename, selfExecutable(), selfExecutable() + ".old"));
  // Waits up to 200 x 25 ms = 5 s for the new program's record. The closing "--" line marks it as
  // complete, so a half-written one is not compared.
  for (int i = 0; i < 200 && !readFile(selfExecutable() + ".ran").ends_with("--\n"); ++i)
    std::this_thread::sleep_for(25ms);
  EXPECT_EQ(readFile(selfExecutable() + ".ran"), "--cleanup-old\n--\n");

  // The old file can be deleted once its process is gone. Ending a process returns before that, so
  // the wait has to come between the kill and the cleanup.
  ASSERT_TRUE(platform::killProcess(*id));
  platform::waitProcess(*id);
  updater::cleanupOldSelfAt(selfExecutable());
  EXPECT_FALSE(fs::exists(selfExecutable() + ".old"));
}

TEST(WindowsHttp, CancelEndsAStalledBodyWithin50ms) {
  testing::LoopbackServer server;
  std::atomic<bool> release{false};
  server.server.Get("/stalled", [&](const httplib::Request&, httplib::Response& response) {
    // The first call has offset 0 and sends five bytes; the next one stalls for up to 500 x 10 ms
    // = 5 s. Without a working cancel the read would last far beyond the 50 ms allowed.
    response.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("first", 5);
      for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);  // stalls, bounded
      return false;
    });
  });
  server.start();
  platform::HttpClient client;
  platform::HttpRequest request;
  request.url = server.origin() + "/stalled";
  auto [context, cancel] = withCancel(Context());
  auto response = client.send(context, request);
  ASSERT_TRUE(response) << response.error().message();
  char buffer[64];
  // Reading the first bytes makes sure that the cancel hits a body in progress, not the connecting
  // or the headers.
  auto first = (*response)->read(buffer, sizeof buffer);
  ASSERT_TRUE(first);

  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&, cancel = cancel] {
    // Gives the main thread time to block in read. The clock is taken before cancel(), so the time
    // cancel() needs counts as well.
    std::this_thread::sleep_for(200ms);
    cancelledAt = std::chrono::steady_clock::now();
    cancel();
  });
  // Starts at 1 just to enter the loop, which ends on an error or on 0, the end of the body. An
  // ordinary end would leave a value in `n` and fail the ASSERT below.
  Result<size_t> n = 1;
  while (n && *n > 0) n = (*response)->read(buffer, sizeof buffer);
  auto endedAt = std::chrono::steady_clock::now();
  // The end time is taken before the join, so waiting for the thread is not measured. The join
  // also makes it valid to read `cancelledAt`, which the other thread wrote.
  canceller.join();
  // Lets the stalled handler return at its next 10 ms check instead of sleeping out its 5 s.
  release = true;
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().isCanceled()) << n.error().message();
  auto late = std::chrono::duration_cast<std::chrono::milliseconds>(endedAt - cancelledAt);
  EXPECT_LT(late.count(), 50) << "the read ended " << late.count() << " ms after the cancel";
}

}  // namespace
}  // namespace dv
