/*
 * Checks the JSON side of the updater's records: release manifests, their optional patch lists and
 * block maps, the progress status and the signed envelope. Decoding is strict about a file's own
 * members but lenient about the optional extras, which are dropped when unreadable so the file
 * stays usable. Encoding is compared as exact text, because readers depend on member names and on
 * what is left out. The envelope test guards the raw manifest text, which signature checks need
 * unparsed.
 */
#include <gtest/gtest.h>

#include "updater/records.h"

namespace dv::updater {
namespace {

TEST(Records, ManifestDecodesWithUnknownMembersAndDefaults) {
  // The "extra" member is unknown and must be ignored. The file has no preserve flag and the
  // launcher no notes, so these take their defaults, false and an empty text.
  auto manifest = decodeReleaseManifest(R"({
    "product":"dvvarer","version":"1.0.0","build":7,"extra":[1,2],
    "files":[{"path":"a.pak","size":3,"sha256":"AB","url":"/f/a"}],
    "launcher":{"version":"1.0","size":1,"sha256":"x","url":"u"}})");
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->Build, 7);
  ASSERT_EQ(manifest->Files.size(), 1u);
  EXPECT_FALSE(manifest->Files[0].PreserveIfExists);
  ASSERT_TRUE(manifest->Launcher);
  EXPECT_EQ(manifest->Launcher->Notes, "");
  // A size given as a string fails the whole manifest, unlike the same mistake inside a patch list
  // or block map.
  EXPECT_FALSE(decodeReleaseManifest(R"({"files":[{"size":"3"}]})"));
}

TEST(Records, PatchListsRoundTripAndAnUnreadableListIsDropped) {
  const char* good = R"({"files":[{"path":"a.pak","size":3,"sha256":"AB","url":"/f/a","patches":[
    {"fromSha256":"CD","fromSize":2,"format":"zstd","url":"/p/x","size":1,"sha256":"EF"}]}]})";
  auto manifest = decodeReleaseManifest(good);
  ASSERT_TRUE(manifest) << manifest.error().message();
  ASSERT_EQ(manifest->Files[0].Patches.size(), 1u);
  const FilePatch& patch = manifest->Files[0].Patches[0];
  EXPECT_EQ(patch.FromSHA256, "CD");
  EXPECT_EQ(patch.FromSize, 2);
  EXPECT_EQ(patch.Format, "zstd");
  EXPECT_EQ(patch.Size, 1);
  // Written text is compared with the members in their original order, so a renamed or reordered
  // member shows up here.
  EXPECT_EQ(writeJson(toJson(manifest->Files[0])["patches"][0]),
            R"({"fromSha256":"CD","fromSize":2,"format":"zstd","url":"/p/x","size":1,"sha256":"EF"})");
  // A file without patches is written exactly as before.
  EXPECT_FALSE(toJson(FileEntry{}).contains("patches"));

  // The file itself still decodes and downloads whole.
  for (const char* patches : {R"("x")", R"([{"fromSize":"2"}])", R"([7])", R"({"a":1})"}) {
    // Each value breaks the list differently: not a list, a mistyped member, an element that is no
    // object, an object in place of the list. One bad element empties the list and does not fail
    // the manifest.
    auto decoded =
        decodeReleaseManifest(std::string(R"({"files":[{"path":"a.pak","size":3,"patches":)") + patches + "}]}");
    ASSERT_TRUE(decoded) << patches;
    EXPECT_TRUE(decoded->Files[0].Patches.empty()) << patches;
    EXPECT_EQ(decoded->Files[0].Size, 3) << patches;
  }
}

TEST(Records, BlockMapsRoundTripAndAnUnreadableMapIsDropped) {
  const char* member = R"({"url":"/files/m","size":64,"sha256":"AB","blockSize":4096})";
  auto manifest =
      decodeReleaseManifest(std::string(R"({"files":[{"path":"a.pak","size":5000,"blockMap":)") + member + "}]}");
  ASSERT_TRUE(manifest) << manifest.error().message();
  ASSERT_TRUE(manifest->Files[0].BlockMap);
  EXPECT_EQ(manifest->Files[0].BlockMap->BlockSize, 4096);
  // The map must be written back exactly as it was read, since the same literal serves as input
  // and as expected output.
  EXPECT_EQ(writeJson(toJson(manifest->Files[0])["blockMap"]), member);
  EXPECT_FALSE(toJson(FileEntry{}).contains("blockMap"));

  // The file itself still decodes and downloads whole.
  for (const char* map : {R"("x")", R"({"size":"64"})", R"([1])", "7"}) {
    auto decoded =
        decodeReleaseManifest(std::string(R"({"files":[{"path":"a.pak","size":3,"blockMap":)") + map + "}]}");
    ASSERT_TRUE(decoded) << map;
    // A dropped map leaves the optional empty, not a map with zero fields, so callers can test for
    // its presence.
    EXPECT_FALSE(decoded->Files[0].BlockMap) << map;
    EXPECT_EQ(decoded->Files[0].Size, 3) << map;
  }
}

TEST(Records, ProgressLeavesOutOnlyEmptyLauncherUpdateAndError) {
  Progress progress;
  progress.State = ProgressState::Ready;
  progress.Percent = 100;
  std::string text = writeJson(toJson(progress));
  // Empty phase, file and version texts are still written, and so are zero counters; only
  // launcherUpdate and error are missing. A whole percentage is written as 100, without a
  // fraction.
  EXPECT_EQ(text,
            R"({"state":"ready","phase":"","currentFile":"","bytesDone":0,"bytesTotal":0,"filesDone":0,"filesTotal":0,)"
            R"("speedBps":0,"etaSec":0,"percent":100,"installedVersion":"","availableVersion":""})");
  progress.Error = "x";
  progress.LauncherUpdate = "1.0";
  Json json = toJson(progress);
  EXPECT_EQ(json["launcherUpdate"], "1.0");
  EXPECT_EQ(json["error"], "x");
}

// The page matches the state by its text, so every state must reach the status JSON exactly as
// the page knows it, and the rest of the record byte for byte as before.
TEST(Records, EveryProgressStateReachesTheJsonByItsText) {
  // The list is kept by hand, so a new ProgressState needs its own row here to be covered.
  const struct {
    ProgressState state;
    std::string_view text;
  } cases[] = {
      {ProgressState::Idle, "idle"},
      {ProgressState::Checking, "checking"},
      {ProgressState::NotInstalled, "not_installed"},
      {ProgressState::UpdateAvailable, "update_available"},
      {ProgressState::AuthRequired, "auth_required"},
      {ProgressState::Verifying, "verifying"},
      {ProgressState::Downloading, "downloading"},
      {ProgressState::Applying, "applying"},
      {ProgressState::Paused, "paused"},
      {ProgressState::Ready, "ready"},
      {ProgressState::Running, "running"},
      {ProgressState::SelfUpdating, "self_updating"},
      {ProgressState::Error, "error"},
  };
  // Each field gets a value that is neither empty nor zero, so no member is left out and a mix-up
  // between two fields changes the text.
  Progress progress;
  progress.Phase = "Загрузка (2 / 5): data/часть 1.pak";
  progress.CurrentFile = "data/часть 1.pak";
  progress.BytesDone = 7340032;
  progress.BytesTotal = 52428800;
  progress.FilesDone = 2;
  progress.FilesTotal = 5;
  progress.SpeedBps = 1572864.5;
  progress.ETASec = 29;
  progress.Percent = 14.25;
  progress.InstalledVer = "1.0.0";
  progress.AvailableVer = "1.1.0";
  progress.LauncherUpdate = "2.0.1";
  progress.Error = "сервер <недоступен> & \"занят\"";
  // Everything after the state, as the page has always received it.
  const std::string rest =
      R"("phase":"Загрузка (2 / 5): data/часть 1.pak","currentFile":"data/часть 1.pak","bytesDone":7340032,)"
      R"("bytesTotal":52428800,"filesDone":2,"filesTotal":5,"speedBps":1572864.5,"etaSec":29,"percent":14.25,)"
      R"("installedVersion":"1.0.0","availableVersion":"1.1.0","launcherUpdate":"2.0.1",)"
      R"("error":"сервер \u003cнедоступен\u003e \u0026 \"занят\""})";
  for (const auto& c : cases) {
    // The state's text is checked alone and then inside the JSON, so a failure shows whether the
    // name or the encoding is at fault.
    EXPECT_EQ(stateText(c.state), c.text);
    progress.State = c.state;
    EXPECT_EQ(writeJson(toJson(progress)), R"({"state":")" + std::string(c.text) + R"(",)" + rest) << c.text;
  }
}

TEST(Records, EnvelopeKeepsTheRawRecordText) {
  // The spaces inside the manifest value must survive, as decoding keeps its source text. The
  // signature is an ordinary string, so its \n escape becomes a real line break; nothing is
  // trimmed at this stage.
  std::string body = "{\"keyId\":\"main\",\"manifest\":{ \"version\" : \"1\" },\"signature\":\" c2ln\\n\"}";
  auto envelope = decodeSignedManifest(body);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->Manifest, "{ \"version\" : \"1\" }");
  EXPECT_EQ(envelope->Signature, " c2ln\n");
  // An explicit null is kept as the text "null", while an absent manifest gives an empty text, so
  // the two remain distinguishable.
  EXPECT_EQ(decodeSignedManifest(R"({"manifest":null})")->Manifest, "null");
  EXPECT_EQ(decodeSignedManifest(R"({"signature":"x"})")->Manifest, "");
  EXPECT_FALSE(decodeSignedManifest(R"({"signature":5})"));
}

}  // namespace
}  // namespace dv::updater
