// Runs the built dv-release as a maker would and checks what the launcher makes of its output.
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/system.h"
#include "release_tool.h"
#include "support/temp_dir.h"
#include "updater/engine.h"
#include "updater/verification.h"

namespace dv::updater {
namespace {

namespace fs = std::filesystem;

struct Run {
  int status;
  std::string output;
};

// The tool's exit status and standard output; the command line is built from trusted parts.
Run runTool(const std::string& arguments) {
  const std::string command = std::string("'") + DV_RELEASE_PATH + "' " + arguments + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, ""};
  std::string output;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string readText(const std::string& path) { return platform::readFile(path).value_or(""); }

class DvReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keygen = runTool("keygen --out '" + dir.file("keys") + "'");
    ASSERT_EQ(keygen.status, 0);
    publicKey = std::string(trimmed(keygen.output));
    ASSERT_EQ(publicKey.size(), 44u);
    ASSERT_EQ(trimmed(readText(dir.file("keys/ed25519.pub"))), publicKey);
    EXPECT_EQ(fs::status(dir.file("keys/ed25519.key")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    dir.write("game/DV Varer.exe", "game executable");
    dir.write("game/data/a.pak", std::string(300'000, 'a'));
    dir.write("game/data/b.pak", "game executable");  // same content as the executable
    dir.write("game/config/user.ini", "volume=5");
    dir.write("game/.dv_installed.json", "{}");
  }
  static std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    return s;
  }
  std::string publishArgs(const std::string& from, const std::string& key) {
    return "publish --key '" + key + "' --repo '" + dir.file("repo") + "' --from '" + from +
           "' --channel release --product dv-varer --studio 'Drevanta Games' --version 1.2.0 --build 120"
           " --launch-exe 'DV Varer.exe' --launch-arg -windowed --preserve 'config/*.ini'";
  }

  dv::testing::TempDir dir;
  std::string publicKey;
  Engine engine;
};

TEST_F(DvReleaseTest, PublishedManifestVerifiesAndPlansAgainstEmptyAndCompleteFolders) {
  ASSERT_EQ(runTool(publishArgs(dir.file("game"), dir.file("keys/ed25519.key"))).status, 0);
  auto manifest = VerifySignedManifest(readText(dir.file("repo/manifests/release.json")), publicKey);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  EXPECT_EQ(manifest->Version, "1.2.0");
  EXPECT_EQ(manifest->Build, 120);
  EXPECT_EQ(manifest->LaunchArgs, std::vector<std::string>{"-windowed"});
  ASSERT_EQ(manifest->Files.size(), 4u);  // the launcher's own state file is not published
  for (const auto& file : manifest->Files) {
    SCOPED_TRACE(file.Path);
    EXPECT_EQ(file.URL, "/files/" + file.SHA256);
    EXPECT_EQ(readText(dir.file("repo" + file.URL)), readText(dir.file("game/" + file.Path)));
    EXPECT_EQ(file.PreserveIfExists, file.Path == "config/user.ini");
  }
  // Identical content is stored once.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("repo/files")), fs::directory_iterator()), 3);

  auto empty = engine.PlanDelta(Context(), dir.file("install"), *manifest);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empty->ToDownload.size(), 4u);
  EXPECT_EQ(empty->Missing, 4);
  EXPECT_EQ(empty->DownloadSize, empty->TotalSize);
  EXPECT_EQ(empty->TotalSize, 15 + 300'000 + 15 + 8);

  auto complete = engine.PlanDelta(Context(), dir.file("game"), *manifest);
  ASSERT_TRUE(complete.has_value()) << complete.error().message();
  EXPECT_TRUE(complete->ToDownload.empty());
  EXPECT_EQ(complete->Skipped.size(), 4u);

  auto verify = runTool("verify --pub '" + dir.file("keys/ed25519.pub") + "' --envelope '" +
                        dir.file("repo/manifests/release.json") + "'");
  EXPECT_EQ(verify.status, 0);
  EXPECT_NE(verify.output.find("\"version\": \"1.2.0\""), std::string::npos) << verify.output;
}

TEST_F(DvReleaseTest, FilesURLPointsEveryEntryAtAnotherHost) {
  ASSERT_EQ(runTool(publishArgs(dir.file("game"), dir.file("keys/ed25519.key")) +
                    " --files-url http://127.0.0.1:8792/files/")
                .status,
            0);
  auto manifest = VerifySignedManifest(readText(dir.file("repo/manifests/release.json")), publicKey);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  for (const auto& file : manifest->Files) EXPECT_EQ(file.URL, "http://127.0.0.1:8792/files/" + file.SHA256);
}

TEST_F(DvReleaseTest, LauncherReleaseIsSignedAndCanBeAdvertised) {
  ASSERT_EQ(runTool("launcher --key '" + dir.file("keys/ed25519.key") + "' --repo '" + dir.file("repo") +
                    "' --exe '" + dir.file("game/DV Varer.exe") + "' --version 0.9.4.70")
                .status,
            0);
  auto release = VerifySignedLauncherRelease(readText(dir.file("repo/launcher/launcher.json")), publicKey);
  ASSERT_TRUE(release.has_value()) << release.error().message();
  EXPECT_EQ(release->URL, "/launcher/0.9.4.70/DV%20Varer.exe");
  EXPECT_EQ(readText(dir.file("repo/launcher/0.9.4.70/DV Varer.exe")), "game executable");

  ASSERT_EQ(runTool(publishArgs(dir.file("game"), dir.file("keys/ed25519.key")) + " --advertise-launcher").status, 0);
  auto manifest = VerifySignedManifest(readText(dir.file("repo/manifests/release.json")), publicKey);
  ASSERT_TRUE(manifest.has_value());
  ASSERT_TRUE(manifest->Launcher.has_value());
  EXPECT_EQ(manifest->Launcher->Version, "0.9.4.70");
}

TEST_F(DvReleaseTest, BadInputFailsAndWritesNothing) {
  dir.write("odd/C:evil", "x");
  dir.write("slash/a\\b", "x");
  ASSERT_EQ(runTool("keygen --out '" + dir.file("other") + "'").status, 0);
  struct Case {
    const char* name;
    std::string arguments;
  };
  const Case cases[] = {
      {"missing folder", publishArgs(dir.file("absent"), dir.file("keys/ed25519.key"))},
      {"drive-like name", publishArgs(dir.file("odd"), dir.file("keys/ed25519.key"))},
      {"backslash in a name", publishArgs(dir.file("slash"), dir.file("keys/ed25519.key"))},
      {"missing key", publishArgs(dir.file("game"), dir.file("keys/none.key"))},
      {"not a key", publishArgs(dir.file("game"), dir.file("game/DV Varer.exe"))},
      {"launch exe absent", publishArgs(dir.file("game"), dir.file("keys/ed25519.key")) + " --launch-exe nope.exe"},
      {"unknown option", publishArgs(dir.file("game"), dir.file("keys/ed25519.key")) + " --colour red"},
      {"no launcher to advertise",
       publishArgs(dir.file("game"), dir.file("keys/ed25519.key")) + " --advertise-launcher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(runTool(c.arguments).status, 0);
    EXPECT_FALSE(fs::exists(dir.file("repo"))) << "something was written";
  }

  ASSERT_EQ(runTool(publishArgs(dir.file("game"), dir.file("keys/ed25519.key"))).status, 0);
  auto wrongKey = runTool("verify --pub '" + dir.file("other/ed25519.pub") + "' --envelope '" +
                          dir.file("repo/manifests/release.json") + "'");
  EXPECT_EQ(wrongKey.status, 1);
  EXPECT_TRUE(wrongKey.output.empty());
}

TEST(GlobMatch, MatchesPathElements) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"config/*.ini", "config/user.ini", true},  {"config/*.ini", "config/sub/user.ini", false},
      {"*.ini", "config/user.ini", false},        {"**/user.cfg", "user.cfg", true},
      {"**/user.cfg", "a/b/user.cfg", true},      {"saves/**", "saves/1/slot.dat", true},
      {"?.dat", "a.dat", true},                   {"?.dat", "ab.dat", false},
      {"data/a.pak", "data/a.pak", true},         {"data/a.pak", "data/a.pakx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    EXPECT_EQ(release::globMatch(c.pattern, c.path), c.matches);
  }
}

}  // namespace
}  // namespace dv::updater
