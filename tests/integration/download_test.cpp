/*
 * Runs the engine's retrying download against a local server where the URL path picks the fault,
 * then checks what is left on disk, how many requests were made and which byte counts were
 * reported. Each test gets a fresh fixture, so the part file a test writes beforehand is the only
 * earlier progress the engine finds. Byte counts arrive as deltas, negative when progress is taken
 * back, and their sum leaves out bytes already in the part file at the start. The last tests cover
 * cancelling, descriptor inheritance and URL building.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>

#include "platform/crypto.h"
#include "support/faulty_server.h"
#include "updater/engine.h"

namespace dv::updater {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMiB = 1024 * 1024;

struct DownloadFixture : ::testing::Test {
  // Members initialise in declaration order: content must precede server and sha, and temp must
  // precede part.
  std::string content = makeContent(3 * kMiB);
  testing::FaultyServer server{content};
  testing::TempDir temp;
  Engine engine;
  std::string sha = platform::sha256Hex(content);
  std::string part = temp.file("a.pak.dvpart");
  int64_t reported = 0;
  // Kept apart from the sum, which alone can't show that bytes were taken back and then fetched
  // again.
  std::vector<int64_t> negatives;
  ByteCallback onBytes = [this](int64_t n) {
    reported += n;
    if (n < 0) negatives.push_back(n);
  };

  DownloadFixture() {
    engine.HTTPClient = std::make_shared<platform::HttpClient>();
    engine.retryDelayUnit = 1ms;
  }
  static std::string makeContent(int64_t size) {
    std::string data(static_cast<size_t>(size), '\0');
    // Bytes vary with position, so data written at a wrong offset changes the digest. For i = 1
    // the shift gives 324027, whose low eight bits are 187.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    return data;
  }
  Status download(const std::string& path, int64_t size = -1, const Context& context = Context()) {
    // A negative size stands for the real length, while 0 is passed on as it is. The digest is
    // that of the correct content even for paths that serve something else.
    return engine.downloadFileWithRetries(context, server.url(path), part, size < 0 ? content.size() : size, onBytes,
                                          sha, "tok");
  }
};

TEST_F(DownloadFixture, ResumesAPartialFileWithARangedRequest) {
  testing::writeFile(part, content.substr(0, kMiB));
  ASSERT_TRUE(download("/file"));
  EXPECT_EQ(server.range(), "bytes=1048576-");
  EXPECT_EQ(testing::readFile(part), content);
  EXPECT_EQ(reported, 2 * kMiB);  // the partial's bytes were counted by the caller in advance
  EXPECT_TRUE(negatives.empty());
}

TEST_F(DownloadFixture, ServerIgnoringRangeRestartsFromZero) {
  testing::writeFile(part, content.substr(0, kMiB));
  ASSERT_TRUE(download("/norange"));
  // One rollback of 1 MiB, then 3 MiB received, makes reported 2 MiB; the caller's advance 1 MiB
  // brings it to 3.
  EXPECT_EQ(negatives, std::vector<int64_t>{-kMiB});
  EXPECT_EQ(reported + kMiB, 3 * kMiB);  // what the file holds in the end
  EXPECT_EQ(testing::readFile(part), content);
}

TEST_F(DownloadFixture, CompleteCorrectPartialNeedsNoRequest) {
  testing::writeFile(part, content);
  ASSERT_TRUE(download("/file"));
  EXPECT_EQ(server.requests.load(), 0);
  EXPECT_EQ(reported, 0);
}

TEST_F(DownloadFixture, CompleteButWrongPartialIsDiscardedAndFetchedAgain) {
  // The length is right, so only the digest can reject this file.
  testing::writeFile(part, std::string(content.size(), 'x'));
  ASSERT_TRUE(download("/file"));
  EXPECT_EQ(negatives.front(), -3 * kMiB);
  EXPECT_EQ(server.range(), "");
}

TEST_F(DownloadFixture, DroppedBodyIsResumedByTheNextAttempt) {
  ASSERT_TRUE(download("/drop"));
  EXPECT_EQ(server.requests.load(), 2);
  EXPECT_NE(server.range(), "");  // the second attempt asked for the rest only
  EXPECT_EQ(testing::readFile(part), content);
  EXPECT_EQ(reported, 3 * kMiB);
}

TEST_F(DownloadFixture, FailuresAndTheirTexts) {
  struct Case {
    std::string path;
    std::string error;
    int requests;
    bool partialKept;
  } cases[] = {
      {"/416", "ошибка загрузки a.pak.dvpart: HTTP 416", 6, true},
      {"/401", "AUTH_REQUIRED", 1, true},
      // The resumed attempt and at most two whole ones: the same wrong bytes would only come again.
      {"/bad", "ошибка проверки SHA-256 для a.pak.dvpart — файл повреждён", 3, false},
      {"/endless", "неверный размер файла a.pak.dvpart (ожидалось 3145728, получено ", 6, false},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so counters and the 1000-byte partial are set anew for each.
    server.requests = 0;
    reported = 0;
    testing::writeFile(part, content.substr(0, 1000));
    auto result = download(c.path);
    ASSERT_FALSE(result) << c.path;
    // rfind from position 0 is a prefix test, needed because the /endless text goes on with a
    // received size that is not fixed here.
    EXPECT_EQ(result.error().message().rfind(c.error, 0), 0u) << result.error().message();
    EXPECT_EQ(server.requests.load(), c.requests) << c.path;
    EXPECT_EQ(std::filesystem::exists(part), c.partialKept) << c.path;
    if (!c.partialKept) {
      // With n bytes received, discarding takes back 1000 + n, so the sum ends at -1000,
      // cancelling the caller's advance count.
      EXPECT_EQ(reported, -1000) << "every counted byte taken back for " << c.path;
    }
  }
}

TEST_F(DownloadFixture, SizeZeroLeavesTheDecisionToTheDigest) {
  ASSERT_TRUE(download("/file", 0));
  EXPECT_EQ(testing::readFile(part), content);
}

TEST_F(DownloadFixture, CancelEndsALimiterWaitAndARetryWait) {
  for (std::string path : {"/file", "/500"}) {
    // At this rate 3 MiB would take 3072 seconds. The limit is off for /500, leaving the retry
    // delay as the wait to interrupt.
    engine.SpeedLimitBps = path == "/file" ? 1024 : 0;  // 1 KiB/s: the first chunk means a long wait
    engine.retryDelayUnit = 30s;  // far beyond the bound below, so only the cancel can end the wait
    auto [context, cancel] = withCancel(Context());
    // The init-capture copies context because C++17 lambdas can't capture a structured binding
    // directly.
    auto running = std::async(std::launch::async, [&, context = context] { return download(path, -1, context); });
    std::this_thread::sleep_for(300ms);
    cancel();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << path;
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().isCanceled()) << result.error().message();
    EXPECT_TRUE(std::filesystem::exists(part) || path == "/500");
  }
}

#ifndef _WIN32  // reads a started program's open files from /proc
// A program started meanwhile by anything in the process (libraries fork and exec without
// closing descriptors) must not inherit the file being written: it would keep it busy.
TEST_F(DownloadFixture, TheFileBeingWrittenIsNotInheritedByStartedPrograms) {
  auto [context, cancel] = withCancel(Context());
  Context running = context;
  auto downloading = std::async(std::launch::async, [&] { return download("/slow", -1, running); });
  // Waits up to 5 seconds for the part file to appear, since listing earlier would prove nothing.
  for (int i = 0; i < 500 && !std::filesystem::exists(part); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  std::string listing;
  // popen forks and execs a shell, and ls then lists its own descriptors, so an inherited part
  // file would show up as a link target.
  if (FILE* child = ::popen("ls -l /proc/self/fd", "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, child)) > 0;) listing.append(buffer, n);
    ::pclose(child);
  }
  cancel();
  downloading.wait();
  EXPECT_NE(listing.find("/proc/"), std::string::npos) << listing;  // the listing itself worked
  EXPECT_EQ(listing.find(".dvpart"), std::string::npos) << listing;
}
#endif

TEST_F(DownloadFixture, ResolveDownloadURL) {
  // In query mode the path is decoded, then encoded again: %20 becomes a space and then +. The
  // incomplete %2 stays literal, so its percent sign turns into %25, and a plain + is kept as a
  // plus, giving %2B.
  struct Case {
    bool query;
    std::string url, expected;
  } cases[] = {
      {false, "https://cdn.example/f", "https://cdn.example/f"},
      {false, "files/abc", "http://o/files/abc"},
      {true, "/files/a%20b", "http://o/api.php?r=%2Ffiles%2Fa+b"},
      {true, "/files/a%2", "http://o/api.php?r=%2Ffiles%2Fa%252"},
      {true, "/files/a+b", "http://o/api.php?r=%2Ffiles%2Fa%2Bb"},
  };
  for (const auto& c : cases) {
    engine.UsePHPQuery = c.query;
    EXPECT_EQ(engine.resolveDownloadURL("http://o/", c.url), c.expected) << c.url;
  }
}

}  // namespace
}  // namespace dv::updater
