// The binary-patch benchmark's files and figures (bench/bench_patch.sh runs it):
//   bench_patch_files cases DIR
//     writes DIR/old and DIR/new, two versions of two game files:
//     data.pak  512 MiB of incompressible data; the new version has 80 scattered 64 KiB regions
//               rewritten, 8 MiB inserted in the middle and 2 MiB deleted further on, so all
//               that follows them moves (about 2.5 % new bytes);
//     game.exe  88 MiB of compressible, program-like records; the new version has 0.5 % of its
//               4-byte words changed at scattered places.
//   bench_patch_files figures MANIFEST PUBLIC_KEY OLD_DIR NEW_DIR
//     for each file of the signed manifest: the bytes an update downloads with the patch from
//     the old file, against the whole file and against 1 MiB fixed chunks (the new file's
//     chunks that the old file does not hold, found by their SHA-256).
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/mapped_file.h"
#include "platform/system.h"
#include "updater/hashing.h"
#include "updater/verification.h"

namespace {

using dv::platform::MappedFile;

constexpr size_t kMiB = size_t(1) << 20;

struct Goal {
  const char* name;
  double maxPercent;
};
constexpr Goal kGoals[] = {{"data.pak", 3.0}, {"game.exe", 1.5}};

std::string randomBytes(std::mt19937_64& generator, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t word = generator();
    std::memcpy(bytes.data() + i, &word, std::min<size_t>(8, size - i));
  }
  return bytes;
}

bool writeAll(const std::string& path, const std::vector<std::string_view>& parts) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  bool ok = true;
  for (auto part : parts) ok = ok && std::fwrite(part.data(), 1, part.size(), out) == part.size();
  return std::fclose(out) == 0 && ok;
}

bool makePak(const std::string& dir) {
  std::mt19937_64 generator(20);
  std::string data = randomBytes(generator, 512 * kMiB);
  if (!writeAll(dir + "/old/data.pak", {data})) return false;
  for (int i = 0; i < 80; ++i) {
    const size_t at = generator() % (data.size() - 64 * 1024);
    const std::string region = randomBytes(generator, 64 * 1024);
    data.replace(at, region.size(), region);
  }
  // Neither edit falls on a MiB boundary, as in a real archive.
  const size_t insertAt = 256 * kMiB + 12'345, deleteAt = 384 * kMiB + 54'321;
  const std::string inserted = randomBytes(generator, 8 * kMiB);
  const std::string_view all(data);
  return writeAll(dir + "/new/data.pak", {all.substr(0, insertAt), inserted, all.substr(insertAt, deleteAt - insertAt),
                                          all.substr(deleteAt + 2 * kMiB)});
}

// Records shaped like machine code: a few thousand function bodies from a small instruction
// alphabet, laid out again and again with the addresses that differ from copy to copy.
bool makeExe(const std::string& dir) {
  std::mt19937_64 generator(30);
  const std::string opcodes = "\x48\x89\x8b\xe8\xc3\x55\x5d\x83\xc7\x0f\x85\x84\x74\x75\xeb\x31\xff\x41\x4c\x90";
  std::vector<std::string> bodies(3000);
  for (auto& body : bodies) {
    const size_t length = 32 + generator() % 224;
    while (body.size() < length) {
      body += opcodes[generator() % opcodes.size()];
      body += char(0xc0 + generator() % 16);
      if (generator() % 4 == 0) body += std::string("\x00\x00\x00", 3);
    }
  }
  std::string data;
  data.reserve(88 * kMiB + 4096);
  uint32_t address = 0x401000;
  while (data.size() < 88 * kMiB) {
    data += bodies[generator() % bodies.size()];
    address += 16 + uint32_t(generator() % 64);
    data.append(reinterpret_cast<const char*>(&address), 4);
  }
  data.resize(88 * kMiB);
  if (!writeAll(dir + "/old/game.exe", {data})) return false;
  const size_t words = data.size() / 4;
  for (size_t i = 0; i < words / 200; ++i) {
    const uint32_t value = uint32_t(generator());
    std::memcpy(data.data() + (generator() % words) * 4, &value, 4);
  }
  return writeAll(dir + "/new/game.exe", {data});
}

std::vector<std::string> chunkDigests(const MappedFile& file) {
  std::vector<std::string> digests;
  for (size_t at = 0; at < file.size(); at += kMiB) {
    dv::platform::Sha256 digest;
    digest.update(file.data() + at, std::min(kMiB, file.size() - at));
    digests.push_back(digest.finishHex());
  }
  return digests;
}

// Bytes of the new file's 1 MiB chunks that the old file does not hold.
int64_t changedChunkBytes(const MappedFile& oldFile, const MappedFile& newFile) {
  const auto oldDigests = chunkDigests(oldFile);
  const std::set<std::string> known(oldDigests.begin(), oldDigests.end());
  const auto newDigests = chunkDigests(newFile);
  int64_t bytes = 0;
  for (size_t i = 0; i < newDigests.size(); ++i)
    if (!known.contains(newDigests[i])) bytes += int64_t(std::min(kMiB, newFile.size() - i * kMiB));
  return bytes;
}

int figures(const std::string& manifestPath, const std::string& keyPath, const std::string& oldDir,
            const std::string& newDir) {
  auto key = dv::platform::readFile(keyPath, 4096);
  auto body = dv::platform::readFile(manifestPath, dv::updater::kManifestBodyLimit);
  if (!key || !body) return fmt::print(stderr, "cannot read {} or {}\n", manifestPath, keyPath), 1;
  std::string publicKey = *key;
  while (!publicKey.empty() && std::isspace(static_cast<unsigned char>(publicKey.back()))) publicKey.pop_back();
  auto manifest = dv::updater::VerifySignedManifest(*body, publicKey);
  if (!manifest) return fmt::print(stderr, "{}\n", manifest.error().message()), 1;
  bool allMet = true;
  for (const auto& goal : kGoals) {
    auto entry = std::ranges::find(manifest->Files, std::string(goal.name), &dv::updater::FileEntry::Path);
    auto oldDigest = dv::updater::FileSHA256(oldDir + "/" + goal.name);
    auto oldFile = MappedFile::openReadOnly(oldDir + "/" + goal.name);
    auto newFile = MappedFile::openReadOnly(newDir + "/" + goal.name);
    if (entry == manifest->Files.end() || !oldDigest || !oldFile || !newFile)
      return fmt::print(stderr, "{} is missing\n", goal.name), 1;
    auto patch = std::ranges::find(entry->Patches, oldDigest->hex, &dv::updater::FilePatch::FromSHA256);
    const int64_t download = patch == entry->Patches.end() ? entry->Size : patch->Size;
    const int64_t chunks = changedChunkBytes(*oldFile, *newFile);
    const double percent = 100.0 * double(download) / double(entry->Size);
    const double chunkPercent = 100.0 * double(chunks) / double(entry->Size);
    allMet = allMet && percent <= goal.maxPercent;
    fmt::print("{:<9} {:7.1f} MiB: patch {:8.2f} MB = {:5.2f} % of the whole file (goal <= {} %){}\n", goal.name,
               double(entry->Size) / kMiB, double(download) / 1e6, percent, goal.maxPercent,
               patch == entry->Patches.end() ? "  NO PATCH: the whole file" : "");
    fmt::print("{:<9} 1 MiB chunks: {:8.2f} MB = {:5.2f} %; patch / chunks = {:.3f}, whole file / patch = {:.1f}\n", "",
               double(chunks) / 1e6, chunkPercent, double(download) / double(std::max<int64_t>(chunks, 1)),
               double(entry->Size) / double(download));
  }
  fmt::print("size goals {}\n", allMet ? "met" : "NOT met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "cases" && argc == 3) {
    const std::string dir = argv[2];
    if (!dv::platform::makeDirs(dir + "/old") || !dv::platform::makeDirs(dir + "/new")) return 1;
    if (!makePak(dir) || !makeExe(dir)) return fmt::print(stderr, "cannot write the files in {}\n", dir), 1;
    return 0;
  }
  if (command == "figures" && argc == 6) return figures(argv[2], argv[3], argv[4], argv[5]);
  fmt::print(stderr, "usage: bench_patch_files cases DIR | figures MANIFEST PUBLIC_KEY OLD_DIR NEW_DIR\n");
  return 2;
}
