// Repair, resume and update by block map against the real update server: only the damaged
// blocks travel, counted by the server itself, and every hostile map or range answer ends in
// the whole file or the usual error, never in a wrong file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/fs_path.h"
#include "platform/crypto.h"
#include "support/faulty_server.h"
#include "support/patch_frames.h"
#include "support/release_fixture.h"
#include "updater/block_map.h"
#include "updater/installed_state.h"
#include "updater/pipeline.h"

namespace dv::launcher {
namespace {

using updater::Hashing;

// Files by UTF-8 paths: the library reads a narrow path in another code page on Windows.
void put(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(utf8Path(path).parent_path());
  std::ofstream(utf8Path(path), std::ios::binary) << content;
}
std::string get(const std::string& path) {
  std::ifstream in(utf8Path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr int64_t kBlock = updater::kMinBlockSize;
// Ten whole blocks and a partial one.
constexpr size_t kBigSize = 10 * kBlock + 1000;
const char* const kBig = "data/big.pak";

class BlockRepair : public testing::ReleaseFixture {
 protected:
  std::mutex mutex;
  std::map<std::string, int64_t> sent;  // bytes of each /files route, as the server sent them
  std::string big = testing::incompressible(kBigSize, 7);
  std::string folder;  // the install folder the runs work on

  void SetUp() override {
    ReleaseFixture::SetUp();
    put(gameSource() + "/DV Varer.exe", "#!/bin/sh\n");
    put(gameSource() + "/" + kBig, big);
    publishBlocks("1.0.0");
    server::ServerOptions options;
    options.onFileBytes = [this](const std::string& route, int64_t bytes) {
      std::lock_guard lock(mutex);
      sent[route] += bytes;
    };
    startServer(options);
    folder = installDir();
    installPublishedGame("1.0.0");
  }

  void publishBlocks(const std::string& version, bool maps = true) {
    auto options = publishOptions(version);
    options.blockMaps = maps;
    options.blockSize = kBlock;
    auto published = release::publish(options);
    ASSERT_TRUE(published) << published.error().message();
  }

  updater::ReleaseManifest latest() {
    auto manifest = engine()->FetchSignedManifest(Context(), origin, "release", "");
    EXPECT_TRUE(manifest) << manifest.error().message();
    return *manifest;
  }
  static updater::FileEntry& bigEntry(updater::ReleaseManifest& manifest) {
    for (auto& entry : manifest.Files)
      if (entry.Path == kBig) return entry;
    throw std::runtime_error("no entry for the archive");
  }
  int64_t sentFor(const std::string& url) {
    std::lock_guard lock(mutex);
    return sent.contains(url) ? sent[url] : 0;
  }

  // One run of the pipeline: a repair reads every file.
  Status run(const updater::ReleaseManifest& manifest, Hashing hashing = Hashing::Everything, bool blockMaps = true) {
    {
      std::lock_guard lock(mutex);
      sent.clear();
    }
    auto made = engine();
    made->UseBlockMaps = blockMaps;
    return made->InstallOrUpdate(Context(), origin, folder, "", manifest, nullptr, hashing).second;
  }
  std::string bigPath() const { return folder + "/" + kBig; }
  std::string installedBig() { return get(bigPath()); }
};

std::string flipped(std::string data, std::initializer_list<size_t> at) {
  for (size_t i : at) data[i] ^= 0x5a;
  return data;
}

TEST_F(BlockRepair, FetchesOnlyTheDamagedBlocks) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
    int64_t fetched;  // bytes of the archive the server sends
  };
  const int64_t last = kBigSize - 10 * kBlock;
  const Case cases[] = {
      {"one byte", [](const std::string& d) { return flipped(d, {5000}); }, kBlock},
      {"both sides of a block boundary",
       [](const std::string& d) {
         return flipped(d, {kBlock - 1, kBlock});
       },
       2 * kBlock},
      {"the last, partial block", [](const std::string& d) { return flipped(d, {d.size() - 1}); }, last},
      {"truncated inside a block", [](const std::string& d) { return d.substr(0, 6 * kBlock + 100); },
       4 * kBlock + last},
      {"longer", [](const std::string& d) { return d + std::string(5000, 'x'); }, 0},
      {"zeroed tail",
       [](std::string d) { return d.replace(7 * kBlock, std::string::npos, d.size() - 7 * kBlock, '\0'); },
       3 * kBlock + last},
      {"every block",
       [](std::string d) {
         for (size_t at = 10; at < d.size(); at += kBlock) d[at] ^= 1;
         return d;
       },
       static_cast<int64_t>(kBigSize)},
  };
  auto manifest = latest();
  const auto& entry = bigEntry(manifest);
  ASSERT_TRUE(entry.BlockMap);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(bigPath(), c.damage(big));
#ifndef _WIN32
    // A second name for the damaged file: mended in place, it shows the mended bytes too.
    const std::string link = temp.file("big.link");
    std::filesystem::remove(link);
    std::filesystem::create_hard_link(bigPath(), link);
#endif
    ASSERT_TRUE(run(manifest));
    EXPECT_EQ(sentFor(entry.URL), c.fetched);
    EXPECT_TRUE(installedBig() == big);
#ifndef _WIN32
    EXPECT_TRUE(get(link) == big) << "not mended in place";
#endif
  }
  // The map was fetched once and kept in the install folder's launcher data.
  EXPECT_TRUE(std::filesystem::exists(folder + "/" + updater::kBlockMapFolder + "/" + entry.BlockMap->SHA256));
  EXPECT_EQ(sentFor(entry.BlockMap->URL), 0);
}

TEST_F(BlockRepair, AHostileMapMeansTheWholeFile) {
  auto manifest = latest();
  const auto good = *bigEntry(manifest).BlockMap;
  const std::string goodMap = get(repo() + "/files/" + good.SHA256);
  // A map stored in the repository under its own digest, for the entry to name.
  auto stored = [&](const std::string& map) {
    const std::string digest = platform::sha256Hex(map);
    put(repo() + "/files/" + digest, map);
    return updater::BlockMapRef{"/files/" + digest, static_cast<int64_t>(map.size()), digest, kBlock};
  };
  std::string lying = goodMap;
  lying[40] ^= 1;  // block 1's digest: the map now refuses the file's true block 1
  struct Case {
    const char* name;
    std::function<updater::BlockMapRef()> map;
    int64_t blocksFirst = 0;  // the bytes fetched by block before the map is found out
  };
  const Case cases[] = {
      {"does not match its SHA-256",
       [&] {
         auto ref = good;
         ref.SHA256 = platform::sha256Hex("another map");
         return ref;
       }},
      {"of another size",
       [&] {
         auto ref = good;
         ref.Size += 32;
         return ref;
       }},
      {"one block too many", [&] { return stored(goodMap + goodMap.substr(0, 32)); }},
      {"one block too few", [&] { return stored(goodMap.substr(32)); }},
      {"another block size",
       [&] {
         auto ref = good;
         ref.BlockSize = 2 * kBlock;
         return ref;
       }},
      {"signed, but wrong about a damaged block", [&] { return stored(lying); }, kBlock},
      {"cannot be fetched",
       [&] {
         auto ref = good;
         ref.URL = "/files/" + std::string(64, '0');
         return ref;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder + "/" + updater::kBlockMapFolder);
    auto hostile = manifest;
    auto& entry = bigEntry(hostile);
    entry.BlockMap = c.map();
    put(bigPath(), flipped(big, {5000}));
    ASSERT_TRUE(run(hostile));
    EXPECT_EQ(sentFor(entry.URL), c.blocksFirst + static_cast<int64_t>(kBigSize));
    EXPECT_TRUE(installedBig() == big);
  }
}

TEST_F(BlockRepair, AHostileRangeAnswerMeansTheWholeFileOrTheUsualError) {
  testing::FaultyServer faulty(big);
  struct Case {
    const char* route;
    bool repaired;  // else the run fails as a whole-file download of wrong bytes does
    int requests;   // at the faulty server
  };
  const Case cases[] = {
      {"/file", true, 1},     // honest: the one damaged block by range
      {"/norange", true, 2},  // the whole file for the range, then the whole file
      {"/bad", false, 2},     // other bytes for the range, then one whole file that fails: no retries
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    faulty.requests = 0;
    auto manifest = latest();
    bigEntry(manifest).URL = faulty.url(c.route);
    // The byte the "/bad" route changes lies in the damaged block.
    const std::string damaged = flipped(big, {kBigSize / 2});
    put(bigPath(), damaged);
    auto result = run(manifest);
    EXPECT_EQ(result.has_value(), c.repaired) << (result ? "" : result.error().message());
    EXPECT_EQ(faulty.requests.load(), c.requests);
    if (c.repaired) {
      EXPECT_TRUE(installedBig() == big);
    } else {
      EXPECT_NE(result.error().message().find("SHA-256"), std::string::npos) << result.error().message();
      EXPECT_TRUE(installedBig() != big);
    }
  }
}

TEST_F(BlockRepair, LaunchersWithAndWithoutMapsReadReleasesWithAndWithout) {
  struct Case {
    const char* name;
    bool publishedMaps, launcherMaps;
    int64_t fetched;
  };
  const Case cases[] = {
      {"a launcher without maps, a release with them", true, false, static_cast<int64_t>(kBigSize)},
      {"a launcher with maps, a release without them", false, true, static_cast<int64_t>(kBigSize)},
      {"both with maps", true, true, kBlock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publishBlocks(c.publishedMaps ? "1.0.0" : "1.0.0-nomaps", c.publishedMaps);
    std::filesystem::remove_all(folder);
    installPublishedGame(c.publishedMaps ? "1.0.0" : "1.0.0-nomaps");
    auto manifest = latest();
    EXPECT_EQ(bigEntry(manifest).BlockMap.has_value(), c.publishedMaps);
    put(bigPath(), flipped(big, {5000}));
    ASSERT_TRUE(run(manifest, Hashing::Everything, c.launcherMaps));
    EXPECT_EQ(sentFor(bigEntry(manifest).URL), c.fetched);
    EXPECT_TRUE(installedBig() == big);
  }
}

TEST_F(BlockRepair, AResumedDownloadKeepsItsGoodLeadingBlocks) {
  struct Case {
    const char* name;
    std::string partial;
    int64_t fetched;
  };
  const Case cases[] = {
      {"a zero tail after a power cut", big.substr(0, 8 * kBlock) + std::string(2 * kBlock, '\0'),
       static_cast<int64_t>(kBigSize) - 8 * kBlock},
      {"whole, with wrong bytes in block 3", flipped(big, {3 * kBlock + 7}),
       static_cast<int64_t>(kBigSize) - 3 * kBlock},
      // A pause inside a block: the bytes of the block it cut short stay, as the page counted them.
      {"paused inside block 8", big.substr(0, 8 * kBlock + 100), static_cast<int64_t>(kBigSize) - 8 * kBlock - 100},
  };
  auto manifest = latest();
  const auto& entry = bigEntry(manifest);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(bigPath());
    put(folder + "/.dv_staging/" + kBig + ".dvpart", c.partial);
    ASSERT_TRUE(run(manifest, Hashing::UseCache));
    EXPECT_EQ(sentFor(entry.URL), c.fetched);
    EXPECT_TRUE(installedBig() == big);
  }
}

TEST_F(BlockRepair, AnUpdateWithoutAPatchFetchesOnlyTheBlocksThatDiffer) {
  const std::string old = big;
  big = flipped(big, {2 * kBlock + 1, 9 * kBlock});
  put(gameSource() + "/" + kBig, big);
  publishBlocks("1.0.1");
  auto manifest = latest();
  ASSERT_TRUE(bigEntry(manifest).Patches.empty());
  ASSERT_TRUE(run(manifest, Hashing::UseCache));
  EXPECT_EQ(sentFor(bigEntry(manifest).URL), 2 * kBlock);
  EXPECT_TRUE(installedBig() == big);
  auto state = updater::ReadInstalledState(folder);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Version, "1.0.1");
  EXPECT_FALSE(std::filesystem::exists(folder + "/.dv_staging"));
}

// A download the server sent wrong bytes for keeps what matched its map and asks for the rest:
// a file of many blocks is checked as it arrives (and stops at the bad block), a shorter one
// by its whole digest and then by its map. Wrong bytes from the same block twice end in the
// usual error, never in a wrong file.
TEST_F(BlockRepair, ADownloadThatCameWrongGoesOnFromItsFirstBadBlock) {
  const char* const kLong = "data/long.pak";
  const std::string longer = testing::incompressible(updater::kCheckAsItArrivesFrom * kBlock + 3000, 11);
  put(gameSource() + "/" + kLong, longer);
  publishBlocks("1.0.1");
  struct Case {
    const char* name;
    const char* path;
    const std::string& content;
    int wrongAnswers;
    bool installs;
  };
  const Case cases[] = {
      {"checked as it arrives, honest", kLong, longer, 0, true},
      {"checked as it arrives, wrong once", kLong, longer, 1, true},
      {"checked by its digest, wrong once", kBig, big, 1, true},
      {"checked as it arrives, wrong every time", kLong, longer, 9, false},
      {"checked by its digest, wrong every time", kBig, big, 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string installed = folder + "/" + c.path;
    std::filesystem::remove(installed);
    std::filesystem::remove_all(folder + "/.dv_staging");
    std::filesystem::remove_all(folder + "/" + updater::kBlockMapFolder);
    testing::FaultyServer faulty(c.content);
    faulty.wrongAnswers = c.wrongAnswers;
    faulty.wrongAt = c.content.size() / 2;
    const int64_t size = static_cast<int64_t>(c.content.size());
    const int64_t badBlockAt = static_cast<int64_t>(faulty.wrongAt) / kBlock * kBlock;
    auto manifest = latest();
    updater::FileEntry* entry = nullptr;
    for (auto& file : manifest.Files)
      if (file.Path == c.path) entry = &file;
    ASSERT_TRUE(entry && entry->BlockMap);
    EXPECT_EQ(updater::checkByBlockAsItArrives(*entry), c.path == kLong);
    entry->URL = faulty.url("/wrong");

    auto result = run(manifest, Hashing::UseCache);
    EXPECT_EQ(result.has_value(), c.installs) << (result ? "" : result.error().message());
    std::lock_guard lock(faulty.mutex);
    ASSERT_EQ(faulty.answers.size(), c.wrongAnswers == 0 ? 1u : 2u);
    // The first answer whole where only the digest could tell, at most whole where the blocks did.
    if (c.path == kBig) {
      EXPECT_EQ(faulty.answers[0].sent, size);
    } else {
      EXPECT_LE(faulty.answers[0].sent, size);
    }
    if (c.wrongAnswers > 0) {
      EXPECT_EQ(faulty.answers[1].range, fmt::format("bytes={}-", badBlockAt));
      if (c.installs) {
        EXPECT_EQ(faulty.answers[1].sent, size - badBlockAt);
      }
    }
    // The map came from the update server, once.
    EXPECT_EQ(sentFor(entry->BlockMap->URL), entry->BlockMap->Size);
    if (c.installs) {
      EXPECT_TRUE(get(installed) == c.content);
    } else {
      EXPECT_NE(result.error().message().find("не совпадает с выпуском"), std::string::npos);
      EXPECT_FALSE(std::filesystem::exists(installed));
    }
  }
}

// With the map kept from an earlier repair, a check reads a big file by its blocks; a kept map
// changed on the disk is not trusted, so it can never pass a damaged file.
TEST_F(BlockRepair, AKeptMapChecksTheFileAndIsItselfChecked) {
  auto manifest = latest();
  const auto& entry = bigEntry(manifest);
  put(bigPath(), flipped(big, {5000}));
  ASSERT_TRUE(run(manifest));  // keeps the map
  const std::string kept = folder + "/" + updater::kBlockMapFolder + "/" + entry.BlockMap->SHA256;
  ASSERT_TRUE(std::filesystem::exists(kept));
  const std::string damaged = flipped(big, {3 * kBlock + 1});
  // The map of the damaged file, as someone who changed both might leave it.
  std::string forged = get(kept);
  const std::string blockDigest = platform::sha256Hex(damaged.substr(3 * kBlock, kBlock));
  for (size_t i = 0; i < 32; ++i)
    forged[3 * 32 + i] = static_cast<char>(std::stoi(blockDigest.substr(2 * i, 2), nullptr, 16));
  struct Case {
    const char* name;
    std::string file, map;
    bool passes;
  };
  const std::string map = get(kept);
  const Case cases[] = {
      {"intact", big, map, true},
      {"one damaged byte", damaged, map, false},
      {"one damaged byte and a map forged to match", damaged, forged, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(bigPath(), c.file);
    put(kept, c.map);
    auto plan = engine()->PlanDelta(Context(), folder, manifest, nullptr, {.hashing = Hashing::Everything});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->Corrupted, c.passes ? 0 : 1);
  }
}

#ifndef _WIN32
// A game file that is a link is not written through: what it points to may lie anywhere. The
// whole file replaces the link, as it would without maps.
TEST_F(BlockRepair, ALinkedFileIsReplacedNotMendedThroughTheLink) {
  const std::string elsewhere = temp.file("elsewhere/big.pak");
  const std::string damaged = flipped(big, {5000});
  put(elsewhere, damaged);
  std::filesystem::remove(bigPath());
  std::filesystem::create_symlink(elsewhere, bigPath());
  auto manifest = latest();
  ASSERT_TRUE(run(manifest));
  EXPECT_EQ(sentFor(bigEntry(manifest).URL), static_cast<int64_t>(kBigSize));
  EXPECT_TRUE(installedBig() == big);
  EXPECT_FALSE(std::filesystem::is_symlink(bigPath()));
  EXPECT_TRUE(get(elsewhere) == damaged);
}
#endif

// The paths of a player's folder reach every file call of a repair by block.
TEST_F(BlockRepair, MendsAFileInACyrillicFolder) {
  folder = temp.file("Игры/DV Варер");
  std::filesystem::create_directories(utf8Path(folder).parent_path());
  std::filesystem::copy(utf8Path(installDir()), utf8Path(folder), std::filesystem::copy_options::recursive);
  put(bigPath(), flipped(big, {kBlock * 4 + 3}));
  auto manifest = latest();
  ASSERT_TRUE(run(manifest));
  EXPECT_EQ(sentFor(bigEntry(manifest).URL), kBlock);
  EXPECT_TRUE(installedBig() == big);
  EXPECT_TRUE(std::filesystem::exists(utf8Path(folder + "/" + updater::kBlockMapFolder)));
}

}  // namespace
}  // namespace dv::launcher
