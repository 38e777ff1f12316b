// Runs the built dv-release as a maker would and checks what the launcher makes of its output.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/system.h"
#include "release_tool.h"
#include "support/test_support.h"
#include "update_server.h"
#include "updater/engine.h"
#include "updater/hashing.h"
#include "updater/patch_apply.h"
#include "updater/verification.h"

namespace dv::updater {
namespace {

namespace fs = std::filesystem;

// A status of -1 lies outside the 0 to 255 range of exit codes, so it marks a pipe that could not
// be opened or a command that did not exit normally.
struct Run {
  int status;
  std::string output;
};

// The tool's exit status and standard output; the command line is built from trusted parts.
Run runTool(const std::string& arguments) {
  // The quotes keep a path with spaces as one word for the shell. Standard error is dropped, so
  // output holds standard output alone: SetUp reads the public key from it, and the wrong-key
  // check expects it to be empty.
  const std::string command = std::string("'") + DV_RELEASE_PATH + "' " + arguments + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, ""};
  std::string output;
  // The pipe is read to its end before pclose, because a tool with more output than the pipe holds
  // would block on writing and never exit.
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // pclose waits for the command and returns a wait status, not the exit code, which is why the
  // macros below unpack it.
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// A file that cannot be read gives an empty string instead of an error, so a caller meets it as
// wrong content.
std::string readText(const std::string& path) { return platform::readFile(path).value_or(""); }

// Decodes a patch with the launcher's decoder; the decoder's error text, or the new content.
std::string applyPatch(const std::string& basePath, const std::string& patchPath, int64_t size) {
  // The rebuilt file is written beside the patch and removed again below, so that a test listing
  // the folder afterwards sees only what makePatch left there.
  const std::string out = patchPath + ".out";
  auto applied = updater::applyZstdPatch(Context(), basePath, patchPath, out, size);
  // The angle brackets keep a failure distinct from real content: where the expected new file is
  // empty, a failed decode still returns at least "<>" and the comparison fails.
  std::string content = applied ? platform::readFile(out).value_or("") : "<" + applied.error().message() + ">";
  std::filesystem::remove(out);
  return content;
}

// Directory iteration has no defined order, so the names are sorted to be comparable with a fixed
// list.
std::vector<std::string> folderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own temporary folder with a fresh key pair under keys and a small game under
// game. The tool publishes into repo in the same folder, which SetUp does not create, so a test
// can tell from its existence whether anything was written.
class DvReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keygen = runTool("keygen --out '" + dir.file("keys") + "'");
    ASSERT_EQ(keygen.status, 0);
    publicKey = std::string(trimmed(keygen.output));
    // An Ed25519 public key is 32 bytes; base64 writes each started group of 3 bytes as 4
    // characters, so 11 groups give 44.
    ASSERT_EQ(publicKey.size(), 44u);
    ASSERT_EQ(trimmed(readText(dir.file("keys/ed25519.pub"))), publicKey);
    // Masking with perms::all leaves just the nine read, write and run bits. The private key must
    // be readable and writable by its owner and closed to everybody else.
    EXPECT_EQ(fs::status(dir.file("keys/ed25519.key")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    dir.write("game/DV Varer.exe", "game executable");
    // The size is chosen for the block map test: 300,000 bytes are more than four 64 KiB blocks
    // (262,144) but less than one 1 MiB block.
    dir.write("game/data/a.pak", std::string(300'000, 'a'));
    dir.write("game/data/b.pak", "game executable");  // same content as the executable
    dir.write("game/config/user.ini", "volume=5");
    dir.write("game/.dv_installed.json", "{}");
  }
  // The result is a view into the argument. A view of a temporary string lasts only to the end of
  // the full expression, so SetUp compares it at once or copies it into publicKey.
  static std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    return s;
  }
  // The arguments pass through a shell, so names with spaces are quoted, and so is the preserve
  // pattern, which the tool must receive with its asterisk and not as a list of matching files.
  // Tests append further options to the result, each with a leading space.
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
  // Publishing comes first: the manifest, the stored files and both plans below depend on it.
  ASSERT_EQ(runTool(publishArgs(dir.file("game"), dir.file("keys/ed25519.key"))).status, 0);
  auto manifest = VerifySignedManifest(readText(dir.file("repo/manifests/release.json")), publicKey);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  EXPECT_EQ(manifest->Version, "1.2.0");
  EXPECT_EQ(manifest->Build, 120);
  EXPECT_EQ(manifest->LaunchArgs, std::vector<std::string>{"-windowed"});
  ASSERT_EQ(manifest->Files.size(), 4u);  // the launcher's own state file is not published
  for (const auto& file : manifest->Files) {
    SCOPED_TRACE(file.Path);
    // Stored files are named by their own SHA-256, so the URL follows from the digest and says
    // nothing of the original path.
    EXPECT_EQ(file.URL, "/files/" + file.SHA256);
    EXPECT_EQ(readText(dir.file("repo" + file.URL)), readText(dir.file("game/" + file.Path)));
    EXPECT_EQ(file.PreserveIfExists, file.Path == "config/user.ini");
  }
  // Identical content is stored once.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("repo/files")), fs::directory_iterator()), 3);

  // Nothing has created the install folder, so every entry counts as missing and must be
  // downloaded.
  auto empty = engine.PlanDelta(Context(), dir.file("install"), *manifest);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empty->ToDownload.size(), 4u);
  EXPECT_EQ(empty->Missing, 4);
  EXPECT_EQ(empty->DownloadSize, empty->TotalSize);
  // The terms are the executable, a.pak, b.pak and user.ini, 300,038 bytes together. The content
  // shared by two entries counts twice here although the repository stores it once.
  EXPECT_EQ(empty->TotalSize, 15 + 300'000 + 15 + 8);

  // The source folder doubles as a complete install: its files match the manifest, so all four are
  // skipped, and the extra state file in it does not disturb the plan.
  auto complete = engine.PlanDelta(Context(), dir.file("game"), *manifest);
  ASSERT_TRUE(complete.has_value()) << complete.error().message();
  EXPECT_TRUE(complete->ToDownload.empty());
  EXPECT_EQ(complete->Skipped.size(), 4u);

  auto verify = runTool("verify --pub '" + dir.file("keys/ed25519.pub") + "' --envelope '" +
                        dir.file("repo/manifests/release.json") + "'");
  EXPECT_EQ(verify.status, 0);
  // On success the tool prints the manifest it verified to standard output.
  EXPECT_NE(verify.output.find("\"version\": \"1.2.0\""), std::string::npos) << verify.output;
}

TEST_F(DvReleaseTest, FilesURLPointsEveryEntryAtAnotherHost) {
  ASSERT_EQ(
      runTool(publishArgs(dir.file("game"), dir.file("keys/ed25519.key")) + " --files-url http://127.0.0.1:8792/files/")
          .status,
      0);
  auto manifest = VerifySignedManifest(readText(dir.file("repo/manifests/release.json")), publicKey);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  // The digest directly follows the given base, whose trailing slash is not doubled.
  for (const auto& file : manifest->Files) EXPECT_EQ(file.URL, "http://127.0.0.1:8792/files/" + file.SHA256);
}

TEST_F(DvReleaseTest, LauncherReleaseIsSignedAndCanBeAdvertised) {
  ASSERT_EQ(runTool("launcher --key '" + dir.file("keys/ed25519.key") + "' --repo '" + dir.file("repo") + "' --exe '" +
                    dir.file("game/DV Varer.exe") + "' --version 0.9.4.70")
                .status,
            0);
  auto release = VerifySignedLauncherRelease(readText(dir.file("repo/launcher/launcher.json")), publicKey);
  ASSERT_TRUE(release.has_value()) << release.error().message();
  // The space in the executable's name is percent-encoded in the URL, while the file in the
  // repository keeps the plain name, as the next check shows.
  EXPECT_EQ(release->URL, "/launcher/0.9.4.70/DV%20Varer.exe");
  EXPECT_EQ(readText(dir.file("repo/launcher/0.9.4.70/DV Varer.exe")), "game executable");

  // Advertising takes the launcher release already in the repository, so the launcher command has
  // to run before this publish. Without it the tool refuses, which BadInputFailsAndWritesNothing
  // covers.
  ASSERT_EQ(runTool(publishArgs(dir.file("game"), dir.file("keys/ed25519.key")) + " --advertise-launcher").status, 0);
  auto manifest = VerifySignedManifest(readText(dir.file("repo/manifests/release.json")), publicKey);
  ASSERT_TRUE(manifest.has_value());
  ASSERT_TRUE(manifest->Launcher.has_value());
  EXPECT_EQ(manifest->Launcher->Version, "0.9.4.70");
}

// A block map holds the SHA-256 of each block, the last one the file's remainder, and is stored
// under its own digest; a file smaller than one block has none, and the switch turns them off.
TEST_F(DvReleaseTest, BlockMapsNameEachBlocksDigest) {
  struct Case {
    const char* name;
    std::string options;
    bool mapped;
  };
  const Case cases[] = {
      {"64 KiB blocks", " --block-size 65536", true},
      {"the default 1 MiB blocks: every file is smaller", "", false},
      {"switched off", " --block-size 65536 --no-block-maps", false},
  };
  // The expected map in hex: a.pak has four full blocks of 65,536 bytes and a remainder of 300,000
  // - 262,144 = 37,856. That makes five digests of 64 hex characters, 320 in all, for a map of 160
  // raw bytes.
  std::string expected;
  for (int block = 0; block < 4; ++block) expected += dv::platform::sha256Hex(std::string(65536, 'a'));
  expected += dv::platform::sha256Hex(std::string(300'000 - 4 * 65536, 'a'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases publish into the same repository one after another, so the manifest read next must
    // be the one this run wrote.
    ASSERT_EQ(runTool(publishArgs(dir.file("game"), dir.file("keys/ed25519.key")) + c.options).status, 0);
    auto manifest = VerifySignedManifest(readText(dir.file("repo/manifests/release.json")), publicKey);
    ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
    for (const auto& file : manifest->Files) {
      SCOPED_TRACE(file.Path);
      // Of the four files only a.pak exceeds one 64 KiB block; the others are 15 bytes or less and
      // stay without a map even when maps are on.
      EXPECT_EQ(file.BlockMap.has_value(), c.mapped && file.Path == "data/a.pak");
      if (!file.BlockMap) continue;
      EXPECT_EQ(file.BlockMap->BlockSize, 65536);
      EXPECT_EQ(file.BlockMap->URL, "/files/" + file.BlockMap->SHA256);
      const std::string map = readText(dir.file("repo/files/" + file.BlockMap->SHA256));
      EXPECT_EQ(static_cast<int64_t>(map.size()), file.BlockMap->Size);
      // The map is stored as raw digest bytes without separators, so it is turned into hex to
      // compare with the joined digests.
      EXPECT_EQ(dv::platform::hexLower(reinterpret_cast<const uint8_t*>(map.data()), map.size()), expected);
    }
  }
}

TEST_F(DvReleaseTest, BadInputFailsAndWritesNothing) {
  dir.write("odd/C:evil", "x");
  dir.write("slash/a\\b", "x");
  // A second valid key pair, for the check at the end that a well-formed but different public key
  // is refused.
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
      {"missing earlier release", publishArgs(dir.file("game"), dir.file("keys/ed25519.key")) + " --patch-from absent"},
      {"bad release count", publishArgs(dir.file("game"), dir.file("keys/ed25519.key")) + " --patch-releases -1"},
      {"block size below the least", publishArgs(dir.file("game"), dir.file("keys/ed25519.key")) + " --block-size 512"},
      {"block size not a number", publishArgs(dir.file("game"), dir.file("keys/ed25519.key")) + " --block-size 1M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(runTool(c.arguments).status, 0);
    // This check works only while no case has published anything, so the successful publish must
    // stay after the loop.
    EXPECT_FALSE(fs::exists(dir.file("repo"))) << "something was written";
  }

  ASSERT_EQ(runTool(publishArgs(dir.file("game"), dir.file("keys/ed25519.key"))).status, 0);
  auto wrongKey = runTool("verify --pub '" + dir.file("other/ed25519.pub") + "' --envelope '" +
                          dir.file("repo/manifests/release.json") + "'");
  EXPECT_EQ(wrongKey.status, 1);
  // A manifest whose signature does not match is not printed, so a script reading standard output
  // gets nothing to use.
  EXPECT_TRUE(wrongKey.output.empty());
}

// Versions of a game for patches: an archive that grows and changes every time, a file replaced
// by unrelated content (a patch of it is no smaller), a text that changes a line, one file that
// never changes and one that is new in the second version.
class DvReleasePatchTest : public DvReleaseTest {
 protected:
  // The noise calls must return the same bytes for the same size and seed, or the versions would
  // share no content. The archive starts at 400,000 bytes, version 1 inserts 8,000 in the middle,
  // and version 2 also overwrites 3,000 ahead of that, leaving the size at 408,000.
  void writeVersion(int version) {
    const std::string folder = "v" + std::to_string(version);
    std::string pak = testing::noise(400'000, 7);
    if (version >= 1) pak.insert(200'000, testing::noise(8'000, 8));
    if (version >= 2) pak.replace(50'000, 3'000, testing::noise(3'000, 9));
    dir.write(folder + "/data/a.pak", pak);
    // The seed changes with the version, so no two versions of this file have content in common
    // and a patch gains nothing.
    dir.write(folder + "/data/b.pak", testing::noise(100'000, 20 + version));
    std::string text;
    for (int line = 0; line < 2'000; ++line) text += "line " + std::to_string(line) + "\n";
    dir.write(folder + "/data/c.txt", text + "version " + std::to_string(version) + "\n");
    dir.write(folder + "/DV Varer.exe", "game executable");
    if (version >= 1) dir.write(folder + "/data/new.pak", testing::noise(50'000, 30));
  }
  // Returns the tool's exit status. The text in extra is appended to the command line as it
  // stands, so it must begin with a space.
  int publishVersion(int version, const std::string& extra = "") {
    return runTool("publish --key '" + dir.file("keys/ed25519.key") + "' --repo '" + dir.file("repo") + "' --from '" +
                   dir.file("v" + std::to_string(version)) + "' --channel release --version 1.0." +
                   std::to_string(version) + extra)
        .status;
  }
  ReleaseManifest published() {
    auto manifest = VerifySignedManifest(readText(dir.file("repo/manifests/release.json")), publicKey);
    // A fatal ASSERT returns without a value and cannot be used in a function that returns one.
    // The failure is recorded here and the caller goes on with an empty manifest.
    EXPECT_TRUE(manifest.has_value()) << manifest.error().message();
    return manifest.value_or(ReleaseManifest{});
  }
  // The reference points into the manifest passed in, so it must not be used after that manifest
  // is gone or assigned anew.
  static const FileEntry& entryOf(const ReleaseManifest& manifest, const std::string& path) {
    auto it = std::ranges::find(manifest.Files, path, &FileEntry::Path);
    EXPECT_NE(it, manifest.Files.end()) << path;
    return *it;
  }
  // The patch is stored under its digest and rebuilds the entry's file from the earlier file.
  void expectRebuilds(const FilePatch& patch, const FileEntry& entry, const std::string& earlierFile) {
    SCOPED_TRACE(entry.Path + " from " + earlierFile);
    auto earlier = FileSHA256(earlierFile);
    ASSERT_TRUE(earlier.has_value());
    EXPECT_EQ(patch.FromSHA256, earlier->hex);
    EXPECT_EQ(patch.FromSize, earlier->bytesRead);
    EXPECT_EQ(patch.Format, "zstd");
    EXPECT_EQ(patch.URL, "/files/" + patch.SHA256);
    auto stored = FileSHA256(dir.file("repo/files/" + patch.SHA256));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->hex, patch.SHA256);
    EXPECT_EQ(stored->bytesRead, patch.Size);
    // A patch is published only if it takes at most half the size of the new file: for the
    // 408,000-byte archive, at most 204,000 bytes.
    EXPECT_LE(patch.Size, entry.Size / 2);
    EXPECT_EQ(platform::sha256Hex(applyPatch(earlierFile, dir.file("repo/files/" + patch.SHA256), entry.Size)),
              entry.SHA256);
  }
};

TEST_F(DvReleasePatchTest, ChangedFilesGetPatchesFromAnEarlierFolderThatTheServerServes) {
  writeVersion(0);
  writeVersion(1);
  ASSERT_EQ(publishVersion(0), 0);
  // Setting the release count to 0 shuts out the repository's own history, so the v0 folder is the
  // only source and exactly one patch per changed file is expected.
  ASSERT_EQ(publishVersion(1, " --patch-releases 0 --patch-from '" + dir.file("v0") + "'"), 0);
  const ReleaseManifest manifest = published();
  for (const char* path : {"data/a.pak", "data/c.txt"}) {
    const FileEntry& entry = entryOf(manifest, path);
    ASSERT_EQ(entry.Patches.size(), 1u) << path;
    expectRebuilds(entry.Patches[0], entry, dir.file(std::string("v0/") + path));
  }
  // Replaced by unrelated content: its patch is larger than half and left out. Unchanged and
  // new files have nothing to patch from.
  for (const char* path : {"data/b.pak", "DV Varer.exe", "data/new.pak"})
    EXPECT_TRUE(entryOf(manifest, path).Patches.empty()) << path;

  // The reference server serves a patch as it serves a file, in ranges too.
  server::ServerOptions options;
  options.repository = dir.file("repo");
  options.quiet = true;
  server::UpdateServer updateServer(options);
  // Port 0 lets the system choose a free port, which bind returns. Binding before the thread
  // starts means the port is known when the client is made.
  auto port = updateServer.bind("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value());
  std::thread serving([&] { updateServer.serve(); });
  const FilePatch& patch = entryOf(manifest, "data/a.pak").Patches[0];
  const std::string stored = readText(dir.file("repo/files/" + patch.SHA256));
  httplib::Client client("127.0.0.1", *port);
  auto whole = client.Get(patch.URL);
  // Both ends of an HTTP byte range are inclusive, so 10-19 is ten bytes, the same as substr(10,
  // 10) below.
  auto range = client.Get(patch.URL, {{"Range", "bytes=10-19"}});
  // The server is stopped and its thread joined before the next ASSERT, because a failed ASSERT
  // returns at once and destroying a thread that is still joinable ends the whole program.
  updateServer.stop();
  serving.join();
  ASSERT_TRUE(whole && range);
  EXPECT_EQ(whole->status, 200);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing the binary patch into the log.
  EXPECT_TRUE(whole->body == stored);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, stored.substr(10, 10));
}

TEST_F(DvReleasePatchTest, TheRepositorysEarlierReleasesArePatchedFromByDefault) {
  // Each version is published before the next is written, so the repository builds up the history
  // that the last publish draws its patches from.
  for (int version : {0, 1, 2}) {
    writeVersion(version);
    ASSERT_EQ(publishVersion(version), 0);
  }
  // Newest first: 1.0.1's file, then 1.0.0's, which is kept in the repository's release history.
  ReleaseManifest manifest = published();
  // A copy, not a reference: manifest is assigned again below while the patches of this entry are
  // still needed for comparison.
  const FileEntry pak = entryOf(manifest, "data/a.pak");
  ASSERT_EQ(pak.Patches.size(), 2u);
  expectRebuilds(pak.Patches[0], pak, dir.file("v1/data/a.pak"));
  expectRebuilds(pak.Patches[1], pak, dir.file("v0/data/a.pak"));
  // new.pak did not change since 1.0.1 and is absent from 1.0.0.
  EXPECT_TRUE(entryOf(manifest, "data/new.pak").Patches.empty());

  // Publishing 1.0.2 again does not make it an earlier release of itself: with a limit of one, the
  // patch that remains is still the one from 1.0.1.
  ASSERT_EQ(publishVersion(2, " --patch-releases 1"), 0);
  manifest = published();
  ASSERT_EQ(entryOf(manifest, "data/a.pak").Patches.size(), 1u);
  EXPECT_EQ(entryOf(manifest, "data/a.pak").Patches[0].FromSHA256, pak.Patches[0].FromSHA256);
  ASSERT_EQ(publishVersion(2, " --patch-releases 0"), 0);
  EXPECT_TRUE(entryOf(published(), "data/a.pak").Patches.empty());
  // The working path used while making patches must be gone once publishing has finished.
  EXPECT_FALSE(fs::exists(dir.file("repo/.dv-release-patches")));
}

TEST_F(DvReleasePatchTest, AFileOverTheSizeLimitGetsNoPatch) {
  writeVersion(0);
  writeVersion(1);
  // The library is called directly here, since the test sets a patch limit through the options
  // structure.
  release::PublishOptions options;
  options.keyFile = dir.file("keys/ed25519.key");
  options.repo = dir.file("repo");
  options.folder = dir.file("v1");
  options.manifest.Channel = "release";
  options.manifest.Version = "1.0.1";
  options.patchFromFolders = {dir.file("v0")};
  // The new archive has 408,000 bytes and is passed over, while the text of 18,900 is patched.
  // b.pak is within the limit too, but its patch is not small enough, so the total is one.
  options.patchLimits.maxFileSize = 300'000;  // above the text, below the archive
  auto result = release::publish(options);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const ReleaseManifest manifest = published();
  EXPECT_TRUE(entryOf(manifest, "data/a.pak").Patches.empty());
  ASSERT_EQ(entryOf(manifest, "data/c.txt").Patches.size(), 1u);
  EXPECT_EQ(result->patches, 1u);
}

struct PatchCase {
  const char* name;
  std::string oldContent;
  std::string newContent;
  double maxRatio;  // patch size against the new file's
};

std::vector<PatchCase> patchCases() {
  // Everything after the insertion moves: the patch must find the old bytes at their new places.
  const std::string archive = testing::noise(12 << 20, 1);
  // After the first 6 MiB come 64 KiB of new noise, and 16 KiB of the old archive are skipped. The
  // rest therefore sits 48 KiB further on than before.
  std::string shifted =
      archive.substr(0, 6 << 20) + testing::noise(64 << 10, 2) + archive.substr((6 << 20) + (16 << 10));
  // Two of the rewrites lie before the insertion at 6,291,456 and one after it. With the inserted
  // noise that is 77,824 bytes no old content can supply, well below the allowed 2% of about
  // 252,000.
  for (size_t at : {size_t(100'000), size_t(3'000'000), size_t(10'000'000)})
    shifted.replace(at, 4096, testing::noise(4096, at));
  return {
      {"insertion_deletion_and_rewrites_shift_the_rest", archive, shifted, 0.02},
      {"unchanged", archive, archive, 0.001},
      {"from_an_empty_file", "", std::string(100'000, 'x'), 0.01},
      {"to_an_empty_file", archive.substr(0, 4096), "", 1.0},
  };
}

class PatchMakerCases : public ::testing::TestWithParam<PatchCase> {};

TEST_P(PatchMakerCases, PatchRebuildsTheNewFileFromTheOld) {
  const PatchCase& c = GetParam();
  dv::testing::TempDir dir;
  const std::string oldPath = dir.write("old", c.oldContent);
  const std::string newPath = dir.write("new", c.newContent);
  auto made = release::makePatch(oldPath, newPath, dir.file("patch"));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // The result has two layers: an error when the work failed, and an empty optional when no patch
  // was made within the limits. These cases expect a patch.
  ASSERT_TRUE(made->has_value());
  const std::string patch = platform::readFile(dir.file("patch")).value_or("");
  EXPECT_EQ(int64_t(patch.size()), (*made)->size);
  EXPECT_TRUE(applyPatch(oldPath, dir.file("patch"), int64_t(c.newContent.size())) == c.newContent);
  // The floor of 64 bytes leaves room for the patch format's own overhead. It decides the case
  // with an empty new file, where the ratio alone would allow 0 bytes.
  EXPECT_LE(double(patch.size()), std::max(64.0, c.maxRatio * double(c.newContent.size())));
  EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{"new", "old", "patch"}));  // no temporary left
}

// GoogleTest builds test names from these strings and accepts only letters, digits and
// underscores, so the case names contain no spaces.
INSTANTIATE_TEST_SUITE_P(Files, PatchMakerCases, ::testing::ValuesIn(patchCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PatchMaker, StrongLevelIsKeptWhereItIsSmaller) {
  // Structured, compressible records with scattered word changes: the strong level wins here.
  std::string program;
  for (int i = 0; program.size() < (1 << 20); ++i)
    program += "mov r" + std::to_string(i % 13) + ", [rbp-" + std::to_string(i % 977) + "]; call f" +
               std::to_string(i % 331) + "\n";
  std::string changed = program;
  // Four bytes change every 9,973 bytes, roughly a hundred places in 1 MiB, so long runs of old
  // content remain between the changes.
  for (size_t at = 500; at + 4 < changed.size(); at += 9973) changed.replace(at, 4, "ABCD");
  dv::testing::TempDir dir;
  auto made = release::makePatch(dir.write("old", program), dir.write("new", changed), dir.file("patch"));
  ASSERT_TRUE(made.has_value() && made->has_value());
  EXPECT_TRUE(applyPatch(dir.file("old"), dir.file("patch"), int64_t(changed.size())) == changed);

  // A strong-level limit of 0 bytes excludes this file from the strong level, which gives a patch
  // at the normal level to compare with.
  auto normalOnly = release::makePatch(dir.file("old"), dir.file("new"), dir.file("normal"), {.strongMaxFileSize = 0});
  ASSERT_TRUE(normalOnly.has_value() && normalOnly->has_value());
  EXPECT_EQ((*normalOnly)->level, release::kPatchLevel);
  EXPECT_LE((*made)->size, (*normalOnly)->size);
}

TEST(PatchMaker, LimitsLeaveNoPatch) {
  dv::testing::TempDir dir;
  const std::string oldPath = dir.write("old", testing::noise(1 << 20, 3));
  const std::string newPath = dir.write("new", testing::noise(1 << 20, 4));  // unrelated: no smaller patch exists
  struct Case {
    const char* name;
    // Both files are exactly 1 MiB, so the first limit is one byte too small for them. The second
    // allows 512 KiB, while a patch between unrelated noise needs about the full size.
    release::PatchLimits limits;
  } cases[] = {
      {"old or new file over the size limit", {.maxFileSize = (1 << 20) - 1}},
      {"patch would exceed its limit", {.maxPatchSize = 1 << 19}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = release::makePatch(oldPath, newPath, dir.file("patch"), c.limits);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    // Reaching a limit is an ordinary outcome and not an error: the call succeeds with an empty
    // optional and leaves neither a patch nor a partial file behind.
    EXPECT_FALSE(made->has_value());
    EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{"new", "old"}));
  }
}

TEST(PatchMaker, UnreadableFilesAreErrors) {
  dv::testing::TempDir dir;
  dir.write("file", "content");
  fs::create_directory(dir.file("folder"));
  for (auto [oldPath, newPath] : {std::pair{dir.file("missing"), dir.file("file")},
                                  {dir.file("file"), dir.file("missing")},
                                  {dir.file("folder"), dir.file("file")}}) {
    SCOPED_TRACE(oldPath + " -> " + newPath);
    auto made = release::makePatch(oldPath, newPath, dir.file("patch"));
    // Unlike a limit, an input that cannot be read as a file is reported as an error, whichever
    // side it is on; a folder in place of the old file counts as well.
    EXPECT_FALSE(made.has_value());
    EXPECT_FALSE(fs::exists(dir.file("patch")));
  }
}

TEST(GlobMatch, MatchesPathElements) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"config/*.ini", "config/user.ini", true},
      {"config/*.ini", "config/sub/user.ini", false},
      {"*.ini", "config/user.ini", false},
      {"**/user.cfg", "user.cfg", true},
      {"**/user.cfg", "a/b/user.cfg", true},
      {"saves/**", "saves/1/slot.dat", true},
      {"?.dat", "a.dat", true},
      {"?.dat", "ab.dat", false},
      {"data/a.pak", "data/a.pak", true},
      {"data/a.pak", "data/a.pakx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    EXPECT_EQ(release::globMatch(c.pattern, c.path), c.matches);
  }
}

}  // namespace
}  // namespace dv::updater
