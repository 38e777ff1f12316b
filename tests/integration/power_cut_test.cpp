// Power cuts: the built launcher runs against the real update server with its install folder and
// its data folder on the forgetful file system (tests/support/forgetful_fs), which is cut after
// its N-th step. What the backing folder then holds is what a disk would hold after the power
// went, and a new launcher must find it sound: the installed state names only a release whose
// files are all there, launcher.json is a whole settings file or none, the verified-hash cache
// vouches only for the bytes a file has, and the next install, update or repair completes,
// fetching at most the files that were not whole plus one.
//
// DV_CUT_POINTS: cut points per operation, a seeded sample (default 3; 0: every point).
// DV_CUT_SCALE: multiplies the game files' sizes (default 1: a few hundred KiB in all).
// DV_CUT_SEED: the sample's seed (default 1).
// DV_CUT_ONLY: only the operations whose name contains it; DV_CUT_SKIP: all but those.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "core/json.h"
#include "platform/crypto.h"
#include "support/forgetful_mount.h"
#include "support/process.h"
#include "support/release_fixture.h"

namespace dv::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ForgetfulMount;
using testing::readFile;
using testing::writeFile;

long long envNumber(const char* name, long long fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoll(value) : fallback;
}

// A whole file at once: the launcher's own executable is large, and a stream read byte by byte
// under the sanitizers takes seconds.
std::string slurp(const std::string& path) {
  std::error_code error;
  auto size = fs::file_size(path, error);
  std::string data(error ? 0 : size, '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return in ? data : std::string();
}

std::string sha256Of(const std::string& bytes) {
  platform::Sha256 hash;
  hash.update(bytes);
  return hash.finishHex();
}

// The files of one published release, by manifest path.
using ReleaseFiles = std::map<std::string, std::string>;

// The test file system itself: what a cut leaves of files written in each way.
class ForgetfulFileSystem : public ::testing::Test {
 protected:
  testing::TempDir temp;
  std::string backing() const { return temp.file("backing"); }
  std::string mountpoint() const { return temp.file("mnt"); }
  void SetUp() override {
    if (auto why = testing::forgetfulMountUnavailable(DV_FORGETFUL_FS_PATH)) GTEST_SKIP() << *why;
    fs::create_directories(backing());
  }
};

// Writes through a descriptor, flushing or not.
void writeVia(const std::string& path, const std::string& data, bool flush, int flags = O_TRUNC) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  if (flush) {
    ASSERT_EQ(::fsync(fd), 0);
  }
  ::close(fd);
}

TEST_F(ForgetfulFileSystem, ACutKeepsOnlyWhatWasFlushed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> act;
    std::map<std::string, std::optional<std::string>> after;  // nullopt: missing
  };
  const std::string big(300 << 10, 'b');  // more than one write of the kernel's
  const std::vector<Case> cases = {
      {"written, not flushed", [](auto& root) { writeVia(root + "/a", "data", false); }, {{"a", ""}}},
      {"written and flushed", [&](auto& root) { writeVia(root + "/a", big, true); }, {{"a", big}}},
      {"flushed, then more appended",
       [](auto& root) {
         writeVia(root + "/a", "kept", true);
         writeVia(root + "/a", "+lost", false, O_APPEND);
       },
       {{"a", "kept"}}},
      {"flushed, then emptied and rewritten",
       [](auto& root) {
         writeVia(root + "/a", "old", true);
         writeVia(root + "/a", "new", false);
       },
       {{"a", "old"}}},
      {"renamed over a flushed file without a flush of its own",
       [](auto& root) {
         writeVia(root + "/a", "old", true);
         writeVia(root + "/a.tmp", "new", false);
         ASSERT_EQ(::rename((root + "/a.tmp").c_str(), (root + "/a").c_str()), 0);
       },
       {{"a", ""}, {"a.tmp", std::nullopt}}},
      {"flushed, renamed, folder never flushed",
       [](auto& root) {
         fs::create_directories(root + "/sub");
         writeVia(root + "/sub/a.tmp", "new", true);
         ASSERT_EQ(::rename((root + "/sub/a.tmp").c_str(), (root + "/sub/a").c_str()), 0);
       },
       {{"sub/a", "new"}}},
      {"removed after a flush",
       [](auto& root) {
         writeVia(root + "/a", "x", true);
         ASSERT_EQ(::unlink((root + "/a").c_str()), 0);
       },
       {{"a", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(backing());
    fs::create_directories(backing());
    {
      ForgetfulMount mount(DV_FORGETFUL_FS_PATH, backing(), mountpoint(), -1, temp.file("report"));
      ASSERT_TRUE(mount.mounted()) << mount.errors();
      c.act(mountpoint());
      // Before the cut the mount shows every write.
      mount.cut();
      mount.unmount();
    }
    for (const auto& [name, content] : c.after) {
      if (!content)
        EXPECT_FALSE(fs::exists(backing() + "/" + name)) << name;
      else
        EXPECT_EQ(readFile(backing() + "/" + name), *content) << name;
    }
  }
}

TEST_F(ForgetfulFileSystem, CutsAfterTheNthStepAndThenFailsEveryCall) {
  // Steps: write "one" (1), its fsync (2), write "two" (3), its fsync (4).
  ForgetfulMount mount(DV_FORGETFUL_FS_PATH, backing(), mountpoint(), 3, temp.file("report"));
  ASSERT_TRUE(mount.mounted()) << mount.errors();
  writeVia(mountpoint() + "/one", "one", true);
  int fd = ::open((mountpoint() + "/two").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "two", 3), 3);  // the third step: taken, then the power goes
  EXPECT_NE(::fsync(fd), 0);
  EXPECT_EQ(errno, EIO);
  ::close(fd);
  struct stat info {};
  EXPECT_NE(::stat((mountpoint() + "/one").c_str(), &info), 0);  // a dead disk answers nothing
  EXPECT_EQ(errno, EIO);
  mount.unmount();
  EXPECT_EQ(mount.report().steps, 3);
  EXPECT_TRUE(mount.report().cut);
  EXPECT_EQ(readFile(backing() + "/one"), "one");
  EXPECT_EQ(readFile(backing() + "/two"), "");
  // A clean unmount keeps what was still held, as a clean shutdown would.
  {
    ForgetfulMount clean(DV_FORGETFUL_FS_PATH, backing(), mountpoint(), -1, temp.file("report"));
    ASSERT_TRUE(clean.mounted());
    writeVia(mountpoint() + "/two", "held", false);
  }
  EXPECT_EQ(readFile(backing() + "/two"), "held");
}

// One operation the launcher is cut in: what the folders hold before it, how it is asked for,
// when it has finished, and what the next launcher does to complete it.
struct CutOperation {
  const char* name;
  enum class Before { Nothing, Installed100, Installed101, Damaged101, Settings101 } before;
  const char* request;  // posted once the launcher has checked; empty: nothing is asked
  const char* body;
  bool selfUpdate = false;
  bool cacheSave = false;
};

struct Counts {
  int points = 0;
  int violations = 0;
};

class PowerCuts : public testing::ReleaseFixture {
 protected:
  ReleaseFiles release100, release101;
  std::mutex fetchedMutex;
  std::set<std::string> fetched;  // digests of /files/ asked for
  bool recording = false;
  std::vector<std::string> violations;
  std::string oldLauncher = slurp(DVLAUNCHER_PATH), newLauncher = slurp(DV_TEST_NEW_LAUNCHER_PATH);

  std::string backing() const { return temp.file("backing"); }
  std::string mnt() const { return temp.file("mnt"); }
  std::string installOn(const std::string& root) const { return root + "/game"; }
  std::string dataOn(const std::string& root) const { return root + "/appdata/Drevanta/DVRoduVudivi"; }
  std::string exeOn(const std::string& root) const { return root + "/bin/dvlauncher"; }

  void SetUp() override {
    if (auto why = testing::forgetfulMountUnavailable(DV_FORGETFUL_FS_PATH)) GTEST_SKIP() << *why;
    ReleaseFixture::SetUp();
    const size_t scale = static_cast<size_t>(std::max(1LL, envNumber("DV_CUT_SCALE", 1)));
    auto body = [](size_t size, char seed) {
      std::string data(size, '\0');
      for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + (i * 31 + i / 977) % 61);
      return data;
    };
    release100 = {{"DV Varer.exe", "game 1.0.0"},
                  {"data/0.pak", body(200'000 * scale, 'a')},
                  {"data/1.pak", body(40'000 * scale, 'k')},
                  {"data/2.pak", body(9'000 * scale, 'z')}};
    release101 = release100;
    release101["DV Varer.exe"] = "game 1.0.1";
    release101["data/0.pak"].replace(1000, 5000, body(5000, 'Q'));
    release101["data/3.pak"] = body(60'000 * scale, 'n');
    layRelease(gameSource(), release100);
    publish("1.0.0");
    fs::copy(gameSource(), temp.file("source-1.0.0"), fs::copy_options::recursive);
    fs::remove_all(gameSource());
    layRelease(gameSource(), release101);
    publish("1.0.1", "release", false, {temp.file("source-1.0.0")});
    server::ServerOptions options;
    options.onRequest = [this](const std::string& method, const std::string& route) {
      std::lock_guard lock(fetchedMutex);
      if (recording && method == "GET" && route.starts_with("/files/")) fetched.insert(route.substr(7));
    };
    serveOnBuiltInPort(options);
    fs::create_directories(temp.file("home/.dvkeys"));
    fs::copy_file(temp.file("keys/ed25519.pub"), temp.file("home/.dvkeys/ed25519.pub"));
  }

  static void layRelease(const std::string& root, const ReleaseFiles& files) {
    for (const auto& [path, content] : files) writeFile(root + "/" + path, content);
  }
  void layInstalled(const ReleaseFiles& files, const std::string& version) {
    layRelease(installOn(backing()), files);
    writeFile(installOn(backing()) + "/.dv_installed.json",
              "{\"product\":\"dvvarer\",\"version\":\"" + version + "\",\"launchExe\":\"DV Varer.exe\"}");
  }

  void prepare(const CutOperation& op) {
    fs::remove_all(backing());
    fs::create_directories(backing() + "/appdata");
    fs::create_directories(installOn(backing()));
    using B = CutOperation::Before;
    if (op.before == B::Installed100) layInstalled(release100, "1.0.0");
    if (op.before == B::Installed101 || op.before == B::Damaged101 || op.before == B::Settings101)
      layInstalled(release101, "1.0.1");
    if (op.before == B::Damaged101) writeFile(installOn(backing()) + "/data/0.pak", "damaged");
    // The launcher's settings as a player's earlier run left them: no automatic update, so that
    // only the operation asked for runs.
    Json settings = Json::object();
    settings["autoUpdateGame"] = op.before == B::Installed100;
    settings["speedLimitKBps"] = 0;
    writeFile(dataOn(backing()) + "/launcher.json", settings.dump());
    if (op.selfUpdate) {
      fs::create_directories(backing() + "/bin/.dvkeys");
      fs::copy_file(DVLAUNCHER_PATH, exeOn(backing()));
      fs::copy_file(temp.file("keys/ed25519.pub"), backing() + "/bin/.dvkeys/ed25519.pub");
    }
  }

  std::unique_ptr<testing::ChildProcess> startLauncher(const std::string& root, bool selfUpdate) {
    const std::string program = selfUpdate ? exeOn(root) : std::string(DVLAUNCHER_PATH);
    return std::make_unique<testing::ChildProcess>(
        program, std::vector<std::string>{"--port", "0", "--install-dir", installOn(root)},
        std::vector<std::string>{"HOME=" + temp.file("home"), "LOCALAPPDATA=" + root + "/appdata",
                                 "PATH=/usr/bin:/bin"},
        temp.file("home"));
  }

  static Json stateOf(httplib::Client& page) {
    auto response = page.Get("/api/state");
    if (!response || response->status != 200) return Json::object();
    auto parsed = parseJson(response->body);
    return parsed ? *parsed : Json::object();
  }
  static bool checked(const Json& state) {
    return state.contains("manifest") && !state["manifest"].is_null() && state.contains("progress") &&
           state["progress"].value("state", "") != "checking" && state["progress"].value("state", "") != "verifying";
  }
  static bool readyAt(const Json& state, const std::string& version) {
    return state.contains("progress") && state["progress"].value("state", "") == "ready" &&
           state["progress"].value("installedVersion", "") == version;
  }

  // The operation, until it finished or the power went (bounded); then the launcher ends.
  void runUntilCut(const CutOperation& op, long long cutAfter, long long* stepsSeen) {
    ForgetfulMount mount(DV_FORGETFUL_FS_PATH, backing(), mnt(), cutAfter, temp.file("report"));
    ASSERT_TRUE(mount.mounted()) << mount.errors();
    {
      auto launcher = startLauncher(mnt(), op.selfUpdate);
      std::string address = launcher->readLine(30s);
      if (address.starts_with("http://127.0.0.1:")) {
        httplib::Client page(address.substr(7, address.size() - 8));
        page.set_read_timeout(5s);
        auto until = std::chrono::steady_clock::now() + 60s;
        bool asked = false;
        auto finished = [&] {
          if (mount.report().cut) return true;
          // The new launcher has started: the update is done.
          std::error_code error;
          if (op.selfUpdate) return fs::exists(exeOn(mnt()) + ".ran", error);
          Json state = stateOf(page);
          if (!asked) {
            if (!checked(state)) return false;
            if (*op.request) page.Post(op.request, op.body, "application/json");
            asked = true;
            return false;
          }
          if (op.cacheSave) return readFile(installOn(mnt()) + "/.dv_verified.json").find("3.pak") != std::string::npos;
          return readyAt(state, "1.0.1") && state.value("busy", false) == false;
        };
        while (!finished() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        // A moment for what the launcher does right after (the closing phase, a cache save).
        if (!mount.report().cut) std::this_thread::sleep_for(100ms);
      }
      mount.cut();
      // The launcher ends with the power.
    }
    mount.unmount();
    if (stepsSeen) *stepsSeen = mount.report().steps;
  }

  static bool wholeAt(const std::string& path, const std::string& content) {
    std::error_code error;
    return fs::is_regular_file(path, error) && fs::file_size(path, error) == content.size() && slurp(path) == content;
  }

  void violation(const std::string& what) { violations.push_back(what); }

  // The invariants on the backing folder as the cut left it. A file the operation's starting
  // point damaged on purpose (the repair's) is not the cut's doing.
  void checkAfterCut(const CutOperation& op, const std::string& at) {
    const std::string install = installOn(backing());
    // The installed state names a release only when all its files are there.
    const std::string stateFile = install + "/.dv_installed.json";
    if (fs::exists(stateFile)) {
      auto parsed = parseJson(readFile(stateFile));
      if (!parsed || !parsed->is_object()) {
        violation(at + ": the installed state is not a whole file");
      } else {
        std::string version = parsed->value("version", "");
        const ReleaseFiles* files = version == "1.0.0" ? &release100 : version == "1.0.1" ? &release101 : nullptr;
        if (!files) violation(at + ": the installed state names " + version);
        for (const auto& [path, content] : files ? *files : ReleaseFiles{})
          if (!wholeAt(install + "/" + path, content) &&
              !(op.before == CutOperation::Before::Damaged101 && path == "data/0.pak"))
            violation(at + ": the state names " + version + " but " + path + " is not its file");
      }
    }
    // launcher.json is a whole settings file, or none (the first start's defaults).
    const std::string config = dataOn(backing()) + "/launcher.json";
    if (fs::exists(config)) {
      auto parsed = parseJson(readFile(config));
      if (!parsed || !parsed->is_object())
        violation(at + ": launcher.json is not a whole settings file (" + std::to_string(fs::file_size(config)) +
                  " bytes)");
      else if (op.before == CutOperation::Before::Settings101 && parsed->value("speedLimitKBps", -1) != 0 &&
               parsed->value("speedLimitKBps", -1) != 2048)
        violation(at + ": launcher.json holds neither the old nor the new speed limit");
    } else if (op.before == CutOperation::Before::Settings101) {
      violation(at + ": the saved settings are gone");
    }
    // The verified-hash cache vouches only for the bytes a file has: an entry whose stamp still
    // matches the file (the mount's device number aside) must name its digest.
    const std::string cacheFile = install + "/.dv_verified.json";
    if (fs::exists(cacheFile)) {
      auto parsed = parseJson(readFile(cacheFile));
      if (parsed && parsed->is_object() && parsed->contains("files") && (*parsed)["files"].is_array()) {
        for (const Json& entry : (*parsed)["files"]) {
          const std::string file = install + "/" + entry.value("path", std::string());
          struct stat info {};
          if (::stat(file.c_str(), &info) != 0) continue;
          auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
          bool stampMatches = entry.value("size", int64_t{-1}) == info.st_size &&
                              entry.value("modifiedNs", int64_t{-1}) == ns(info.st_mtim) &&
                              entry.value("fileId", uint64_t{0}) == info.st_ino &&
                              entry.value("changedNs", int64_t{-1}) == ns(info.st_ctim);
          if (stampMatches && entry.value("sha256", std::string()) != sha256Of(readFile(file)))
            violation(at + ": the verified-hash cache vouches for " + entry.value("path", std::string()) +
                      " whose bytes differ");
        }
      }
    }
    if (op.selfUpdate) {
      const std::string exe = exeOn(backing());
      if (!wholeAt(exe, oldLauncher) && !wholeAt(exe, newLauncher))
        violation(at + ": the launcher's executable is neither the old one nor the new one, whole" +
                  (fs::exists(exe) ? "" : " (missing)"));
    }
  }

  // The files the next run may fetch: those not whole at the cut, in place or staged, plus one.
  size_t fetchAllowance() const {
    size_t missing = 0;
    const std::string install = installOn(backing());
    for (const auto& [path, content] : release101)
      if (!wholeAt(install + "/" + path, content) && !wholeAt(install + "/.dv_staging/" + path + ".dvpart", content))
        ++missing;
    return missing + 1;
  }

  // A new launcher on the backing folder mounted again completes what was cut.
  void completeAfterCut(const CutOperation& op, const std::string& at) {
    if (op.selfUpdate) {
      // The old launcher updates itself again; the new one has nothing left to do.
      if (!wholeAt(exeOn(backing()), oldLauncher)) return;
    }
    const size_t allowance = fetchAllowance();
    {
      std::lock_guard lock(fetchedMutex);
      fetched.clear();
      recording = true;
    }
    ForgetfulMount mount(DV_FORGETFUL_FS_PATH, backing(), mnt(), -1, temp.file("report"));
    ASSERT_TRUE(mount.mounted()) << mount.errors();
    auto launcher = startLauncher(mnt(), op.selfUpdate);
    std::string address = launcher->readLine(30s);
    if (!address.starts_with("http://127.0.0.1:")) {
      violation(at + ": the next launcher did not start: " + launcher->stderrText().substr(0, 400));
      return;
    }
    httplib::Client page(address.substr(7, address.size() - 8));
    page.set_read_timeout(5s);
    auto until = std::chrono::steady_clock::now() + 60s;
    if (op.selfUpdate) {
      std::error_code error;
      while (!fs::exists(exeOn(mnt()) + ".ran", error) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
      if (!wholeAt(exeOn(mnt()), newLauncher)) violation(at + ": the next launcher did not update itself");
      return;
    }
    Json state;
    while (!checked(state = stateOf(page)) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    const bool installed = state["progress"].value("installedVersion", "") == "1.0.1";
    page.Post(installed ? "/api/repair" : "/api/install", "{}", "application/json");
    std::this_thread::sleep_for(100ms);
    while (!(readyAt(state = stateOf(page), "1.0.1") && !state.value("busy", false)) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    if (!readyAt(state, "1.0.1")) {
      violation(at + ": the next " + (installed ? "repair" : "install") +
                " did not complete: " + state["progress"].dump());
      return;
    }
    for (const auto& [path, content] : release101)
      if (!wholeAt(installOn(mnt()) + "/" + path, content))
        violation(at + ": after the next run " + path + " is not the release's file");
    std::lock_guard lock(fetchedMutex);
    recording = false;
    if (fetched.size() > allowance)
      violation(at + ": the next run fetched " + std::to_string(fetched.size()) + " files, " +
                std::to_string(allowance - 1) + " were not whole");
  }

  Counts runOperation(const CutOperation& op) {
    Counts counts;
    const char* only = std::getenv("DV_CUT_ONLY");
    const char* skip = std::getenv("DV_CUT_SKIP");
    if ((only && !std::string(op.name).contains(only)) || (skip && *skip && std::string(op.name).contains(skip)))
      return counts;
    // A run without a cut counts the steps the operation takes.
    prepare(op);
    long long total = 0;
    runUntilCut(op, -1, &total);
    std::vector<long long> points;
    for (long long n = 1; n <= total; ++n) points.push_back(n);
    const long long sample = envNumber("DV_CUT_POINTS", 3);
    if (sample > 0 && static_cast<long long>(points.size()) > sample) {
      std::mt19937 random(static_cast<unsigned>(envNumber("DV_CUT_SEED", 1)));
      std::shuffle(points.begin(), points.end(), random);
      points.resize(static_cast<size_t>(sample));
      std::sort(points.begin(), points.end());
    }
    for (long long n : points) {
      const size_t before = violations.size();
      const std::string at = std::string(op.name) + ", cut after step " + std::to_string(n);
      prepare(op);
      runUntilCut(op, n, nullptr);
      checkAfterCut(op, at);
      completeAfterCut(op, at);
      ++counts.points;
      counts.violations += static_cast<int>(violations.size() - before);
      for (size_t i = before; i < violations.size(); ++i) ADD_FAILURE() << violations[i];
    }
    std::printf("[ cuts ] %-32s %3lld steps, %3d cut points, %d violations\n", op.name, total, counts.points,
                counts.violations);
    std::fflush(stdout);
    return counts;
  }
};

TEST_F(PowerCuts, EveryOperationSurvivesACutAtAnyStep) {
  using B = CutOperation::Before;
  const std::vector<CutOperation> operations = {
      {"fresh install", B::Nothing, "/api/install", "{}"},
      {"patch update", B::Installed100, "/api/install", "{}"},
      {"repair", B::Damaged101, "/api/repair", "{}"},
      {"settings save", B::Settings101, "/api/settings", R"({"speedLimitKBps":2048})"},
      {"background verification's cache", B::Installed101, "", "", false, true},
  };
  Counts all;
  for (const auto& op : operations) {
    Counts counts = runOperation(op);
    all.points += counts.points;
    all.violations += counts.violations;
  }
  // The self-update, last: its launcher release would otherwise update every launcher above.
  release::LauncherOptions launcherRelease;
  launcherRelease.keyFile = keyFile();
  launcherRelease.repo = repo();
  launcherRelease.executable = temp.file("launcher-build/DV Raro Daruri.exe");
  launcherRelease.version = "9.9.9";
  fs::create_directories(temp.file("launcher-build"));
  fs::copy_file(DV_TEST_NEW_LAUNCHER_PATH, launcherRelease.executable);
  ASSERT_TRUE(release::signLauncher(launcherRelease));
  Counts counts = runOperation({"self-update", B::Installed101, "", "", true});
  all.points += counts.points;
  all.violations += counts.violations;
  std::printf("[ cuts ] all operations: %d cut points, %d violations\n", all.points, all.violations);
}

}  // namespace
}  // namespace dv::launcher
