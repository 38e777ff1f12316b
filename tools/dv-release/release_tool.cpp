/*
 * Builds and signs what a release repository holds: content stored under its SHA-256 digest,
 * signed manifests for each channel, and the launcher's own envelope. publish lists a folder,
 * hashes each file, has PatchBuilder make patches from earlier releases, signs the manifest and
 * verifies it, then writes the content first and the channel's manifest last. signLauncher does
 * the same for one executable, and publish can embed the record it leaves, so it has to run first
 * when the launcher is to be advertised. verifyEnvelope reads either kind back.
 */
#include "release_tool.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/json.h"
#include "core/path_rules.h"
#include "core/text.h"
#include "platform/crypto.h"
#include "platform/system.h"
#include "updater/hashing.h"
#include "updater/install_paths.h"
#include "updater/patch_apply.h"
#include "updater/verification.h"
#include "updater/versions.h"

namespace dv::release {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrivateKeyName = "ed25519.key";
constexpr const char* kPublicKeyName = "ed25519.pub";
constexpr const char* kLauncherEnvelope = "launcher/launcher.json";
// Every manifest published is also kept here, as releases/<channel>/<version>.json, so that
// later releases can be patched from it; the update server does not serve this folder.
constexpr const char* kReleaseHistory = "releases";
// Patches are made and checked here, inside the repository so that they move into files/ by a
// rename; it is removed when publish ends.
constexpr const char* kPatchStaging = ".dv-release-patches";
// 64 MiB, 67,108,864 bytes.
constexpr size_t kEnvelopeReadLimit = 64 << 20;

// privateKey holds the 32 raw bytes, not the base64 of the key file; publicKeyB64 is derived from
// it, so the two can't disagree.
struct SigningKey {
  std::string privateKey;
  std::string publicKeyB64;
  std::string keyId;
};

Status writeAtomically(const std::string& path, std::string_view data, unsigned mode) {
  // The parent folder is made first, so callers may write into a repository that doesn't have it
  // yet.
  if (auto made = platform::makeDirs(platform::parentDir(path)); !made) return made;
  if (auto written = platform::replaceFile(path, data, mode); !written) return fail(written.error().error);
  return {};
}

// Copies through a temporary name beside the target, so the target is whole or absent.
Status copyAtomically(const std::string& from, const std::string& to) {
  if (auto made = platform::makeDirs(platform::parentDir(to)); !made) return made;
  const std::string temporary = to + ".tmp";
  std::error_code error;
  // Overwriting lets a ".tmp" left by an interrupted run be replaced instead of blocking this one.
  fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, error);
  if (!error) fs::rename(temporary, to, error);
  if (error) {
    // A separate code, so that cleaning up doesn't replace the error about to be reported.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail(fmt::format("copy {} to {}: {}", from, to, error.message()));
  }
  return {};
}

Result<SigningKey> loadSigningKey(const std::string& keyFile, const std::string& keyId) {
  if (keyFile.empty()) return fail("--key is required (a private key file made by keygen)");
  auto text = platform::readFile(keyFile, 4096);
  if (!text) return fail(text.error());
  // keygen ends the file with a newline, which has to go before decoding. The length check then
  // refuses text that is valid base64 but not a 32-byte key.
  auto seed = platform::base64Decode(trimSpace(*text));
  if (!seed || seed->size() != 32) return fail(fmt::format("{} is not an Ed25519 private key", keyFile));
  auto publicKey = platform::ed25519PublicKey(*seed);
  if (!publicKey) return fail(publicKey.error());
  SigningKey key{*seed, platform::base64Encode(*publicKey), keyId};
  // Without --key-id the name comes from the public key: "ed25519-" and the first 16 hex digits of
  // its SHA-256, 24 characters in all. The same key thus gets the same id on every run.
  if (key.keyId.empty()) key.keyId = "ed25519-" + platform::sha256Hex(*publicKey).substr(0, 16);
  return key;
}

Result<std::string> loadPublicKey(const std::string& value) {
  if (value.empty()) return fail("--pub is required (a public key file or its base64 text)");
  // An existing path wins over reading the value as a key; anything else is returned unchanged and
  // is judged when a signature is checked with it.
  if (platform::pathExists(value)) {
    auto text = platform::readFile(value, 4096);
    if (!text) return fail(text.error());
    return std::string(trimSpace(*text));
  }
  return value;
}

// {"keyId":...,"<member>":<compact>,"signature":...}: the record's compact serialisation is
// what is signed, and it is placed into the envelope as it is.
Result<std::string> signedEnvelope(const SigningKey& key, std::string_view member, const Json& record) {
  const std::string compact = writeJson(record);
  auto signature = platform::ed25519Sign(key.privateKey, compact);
  if (!signature) return fail(signature.error());
  // Joined as text because the signature covers the exact bytes of compact. Serialising the record
  // again inside a larger object could give other bytes, and the signature would no longer match.
  return "{\"keyId\":" + writeJson(Json(key.keyId)) + ",\"" + std::string(member) + "\":" + compact +
         ",\"signature\":" + writeJson(Json(platform::base64Encode(*signature))) + "}\n";
}

struct FolderFile {
  std::string relative;  // with "/"
  std::string local;
};

// Regular files below the folder in a stable order. The launcher's own files (".dv..." at the
// top) are left out, so publishing from an installed folder does not ship its state.
Result<std::vector<FolderFile>> listFolder(const std::string& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) return fail(fmt::format("{} is not a folder", folder));
  std::vector<FolderFile> files;
  fs::recursive_directory_iterator it(folder, error), end;
  // An error while stepping also ends the loop, so it is tested again below; otherwise a partly
  // read folder would pass for a complete one.
  for (; !error && it != end; it.increment(error)) {
    const fs::path relative = it->path().lexically_relative(folder);
    // Only the top level is filtered: ".dv-state" is left out, while "data/.dv-state" is
    // published.
    if (it.depth() == 0 && relative.filename().string().starts_with(".dv")) {
      // Skipping the entry alone would still descend into the folder and list its content.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // Folders exist in a release only through the files in them, so an empty one is not published.
    if (it->is_directory()) continue;
    if (!it->is_regular_file())
      return fail(fmt::format("{} is not a regular file", quoteGo(relative.generic_string())));
    files.push_back({relative.generic_string(), it->path().string()});
  }
  if (error) return fail(fmt::format("read folder {}: {}", folder, error.message()));
  // Directory order depends on the file system. Sorting gives the same folder the same order of
  // manifest entries wherever it is published.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.relative < b.relative; });
  return files;
}

// A name the launcher would refuse or read differently (a backslash separates there, a colon
// names a drive) cannot be published.
Status checkInstallPath(const std::string& relative) {
  // The root is made up; only the text of the joined path matters. For "data/a.bin" the launcher's
  // join has to give exactly "/install/data/a.bin" in the local separator, and any other result
  // means the name would be changed on install.
  const std::string root = "/install";
  auto joined = updater::safeInstallJoin(root, relative);
  if (!joined) return fail(joined.error());
  std::string expected = root + "/" + relative;
  std::replace(expected.begin(), expected.end(), '/', kLocalSeparator);  // the Windows build's form
  if (*joined != expected)
    return fail(fmt::format("the launcher would install {} as {}", quoteGo(relative), quoteGo(*joined)));
  return {};
}

Result<updater::LauncherRelease> advertisedLauncher(const std::string& repo, const SigningKey& key) {
  auto envelope = platform::readFile(platform::joinPath(repo, kLauncherEnvelope), 256 << 10);
  if (!envelope) return fail(envelope.error());
  // Checked with the key of the current run, so a launcher signed with a different key can't be
  // advertised in this manifest.
  auto release = updater::VerifySignedLauncherRelease(*envelope, key.publicKeyB64);
  if (!release) return fail(fmt::format("{}: {}", kLauncherEnvelope, release.error().message()));
  return release;
}

// Channels and versions become parts of repository paths, so they must not lead out of their
// folder. "1.2.0" and "..x" pass; "..", "a/b" and "C:x" don't.
bool safeFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos;
}

// One file of an earlier release: where its content is read from, and what it is.
struct EarlierFile {
  std::string local;
  std::string sha256;
  int64_t size = 0;
};
struct EarlierRelease {
  std::string name;                          // for messages: a folder or "<channel> <version>"
  std::map<std::string, EarlierFile> files;  // by "/" path
};

// Takes a plain folder as an earlier release, with no manifest needed. Going through listFolder
// gives the same "/" paths that publish uses, which is how files of the two versions find each
// other.
Result<EarlierRelease> folderRelease(const std::string& folder) {
  auto files = listFolder(folder);
  if (!files) return fail(files.error());
  EarlierRelease release{folder, {}};
  for (const auto& file : *files) {
    auto digest = updater::FileSHA256(file.local);
    if (!digest) return fail(digest.error());
    release.files[file.relative] = {file.local, digest->hex, digest->bytesRead};
  }
  return release;
}

// The channel's earlier releases in the repository (its current manifest and the kept ones),
// newest first by the launcher's version order, at most `count`, the version being published
// left out. A manifest that does not verify with the key (an older key's) is passed over, and so
// is a file whose content is no longer stored.
std::vector<EarlierRelease> repositoryReleases(const std::string& repo, const std::string& channel,
                                               const std::string& publicKeyB64, const std::string& exceptVersion,
                                               int count) {
  if (count <= 0) return {};
  // The current manifest normally has a twin among the kept ones. Whichever is read first counts,
  // and the other is dropped below for having the same version.
  std::vector<std::string> envelopes{platform::joinPath(repo, "manifests/" + channel + ".json")};
  std::error_code error;
  const std::string history = platform::joinPath(repo, std::string(kReleaseHistory) + "/" + channel);
  // A channel without history yet sets the error code and the loop doesn't run, which is normal
  // for a first release.
  for (fs::directory_iterator it(history, error), end; !error && it != end; it.increment(error))
    if (it->path().extension() == ".json") envelopes.push_back(it->path().string());
  std::vector<updater::ReleaseManifest> manifests;
  for (const auto& path : envelopes) {
    auto body = platform::readFile(path, updater::kManifestBodyLimit);
    if (!body) continue;
    auto manifest = updater::VerifySignedManifest(*body, publicKeyB64);
    // Publishing a version again must not offer patches from the earlier attempt at that same
    // version.
    if (!manifest || manifest->Version == exceptVersion) continue;
    if (std::ranges::any_of(manifests, [&](const auto& seen) { return seen.Version == manifest->Version; })) continue;
    manifests.push_back(std::move(*manifest));
  }
  std::sort(manifests.begin(), manifests.end(),
            [](const auto& a, const auto& b) { return updater::CompareVersions(a.Version, b.Version) > 0; });
  // Cut after sorting, so the newest stay: of five manifests and a count of 3, the two oldest go.
  if (manifests.size() > size_t(count)) manifests.resize(size_t(count));
  std::vector<EarlierRelease> releases;
  for (const auto& manifest : manifests) {
    EarlierRelease release{channel + " " + manifest.Version, {}};
    for (const auto& entry : manifest.Files) {
      // The kept manifest says which digest a path had, and the content is read from the shared
      // files/ folder, so old releases need no folder of their own.
      const std::string stored = platform::joinPath(repo, "files/" + entry.SHA256);
      if (fs::is_regular_file(stored, error)) release.files[entry.Path] = {stored, entry.SHA256, entry.Size};
    }
    releases.push_back(std::move(release));
  }
  return releases;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Makes, checks and holds the patches of one publish run until they are moved into files/.
class PatchBuilder {
 public:
  // staging_ is built from the member repo_, because the parameter has been moved from by then.
  // This relies on repo_ being declared before staging_.
  PatchBuilder(std::string repo, std::string urlBase, PatchLimits limits)
      : repo_(std::move(repo)),
        urlBase_(std::move(urlBase)),
        limits_(limits),
        staging_(platform::joinPath(repo_, kPatchStaging)) {}
  // Runs on every way out of publish, including failures. Patches that store has moved into files/
  // are no longer in this folder and stay.
  ~PatchBuilder() {
    std::error_code ignored;
    fs::remove_all(staging_, ignored);
  }
  // A copy would remove the staging folder while the other builder still needs it.
  PatchBuilder(const PatchBuilder&) = delete;
  PatchBuilder& operator=(const PatchBuilder&) = delete;

  // Adds to the entry a patch from each earlier version of its file that differs, where one
  // both rebuilds the file and is at most half its size.
  Status addPatches(updater::FileEntry& entry, const std::string& local, const std::vector<EarlierRelease>& earlier,
                    PublishResult& result) {
    // Follows the order of the earlier releases, so the entry's patches are listed in that order
    // too.
    for (const auto& release : earlier) {
      auto it = release.files.find(entry.Path);
      if (it == release.files.end()) continue;
      const EarlierFile& from = it->second;
      // Unchanged content needs no patch, and a file over the limit is skipped here so that it
      // isn't counted as a dropped patch.
      if (from.sha256 == entry.SHA256 || from.size > limits_.maxFileSize || entry.Size > limits_.maxFileSize) continue;
      // Several releases often hold the same old content. One patch from it serves them all.
      if (std::ranges::any_of(entry.Patches, [&](const auto& patch) { return patch.FromSHA256 == from.sha256; }))
        continue;
      // Two paths with the same old and new content share one patch. An empty result is remembered
      // as well, so a patch that came out too large is not tried again for the second path.
      auto made = made_.find({from.sha256, entry.SHA256});
      if (made == made_.end()) {
        auto patch = makeChecked(entry, local, from, release.name, result);
        if (!patch) return fail(patch.error());
        made = made_.emplace(std::pair{from.sha256, entry.SHA256}, *patch).first;
      }
      if (!made->second) continue;
      entry.Patches.push_back(*made->second);
      ++result.patches;
      result.patchBytes += made->second->Size;
    }
    return {};
  }

  // Moves the patches the manifest lists into files/ under their digests; content already there
  // is kept.
  Status store(const updater::ReleaseManifest& manifest, PublishResult& result) {
    // Only the patches still listed count: those taken out to shrink the manifest remain in
    // staging and go with it.
    std::set<std::string> listed;
    for (const auto& entry : manifest.Files)
      for (const auto& patch : entry.Patches) listed.insert(patch.SHA256);
    for (const auto& [digest, staged] : staged_) {
      if (!listed.contains(digest)) continue;
      const std::string stored = platform::joinPath(repo_, "files/" + digest);
      if (platform::pathExists(stored)) continue;
      if (auto made = platform::makeDirs(platform::parentDir(stored)); !made) return made;
      std::error_code error;
      // Staging lies inside the repository, so this is a rename and not a copy.
      fs::rename(staged, stored, error);
      if (error) return fail(fmt::format("move {} to {}: {}", staged, stored, error.message()));
      ++result.filesCopied;
    }
    return {};
  }

 private:
  Result<std::optional<updater::FilePatch>> makeChecked(const updater::FileEntry& entry, const std::string& local,
                                                        const EarlierFile& from, const std::string& releaseName,
                                                        PublishResult& result) {
    if (auto made = platform::makeDirs(staging_); !made) return fail(made.error());
    // made_ grows by one after every successful call, and a failed call ends the run, so its size
    // is a fresh number for each patch file.
    const std::string patchPath = platform::joinPath(staging_, fmt::format("{}.patch", made_.size()));
    PatchLimits limits = limits_;
    // Integer division: a file of 1001 bytes allows a patch of up to 500. For a file of 0 or 1
    // byte the limit is 0, which no frame meets.
    limits.maxPatchSize = entry.Size / 2;
    const auto started = std::chrono::steady_clock::now();
    auto made = makePatch(from.local, local, patchPath, limits);
    if (!made) return fail(made.error());
    // Added before the check so that dropped patches are reported too. The seconds start at 0 and
    // are set through back() once the time is known, so nothing else may be appended in between.
    result.patchReports.push_back(
        {entry.Path, releaseName, entry.Size, *made ? (*made)->size : 0, *made ? (*made)->level : 0, 0});
    if (!*made) {
      ++result.patchesDropped;
      result.patchReports.back().seconds = secondsSince(started);
      return std::optional<updater::FilePatch>();
    }
    // Decoded again exactly as the launcher will, and compared with the file itself.
    const std::string checkPath = platform::joinPath(staging_, "check");
    auto applied = updater::applyZstdPatch(Context(), from.local, patchPath, checkPath, entry.Size);
    // Carries the decoder's error along when decoding failed, so one test below covers both a
    // failed decode and a wrong result.
    auto rebuilt = applied ? updater::FileSHA256(checkPath) : Result<updater::FileDigest>(fail(applied.error()));
    std::error_code ignored;
    // Removed before the result is judged, so the name is free for the next patch. The rebuilt
    // copy is as large as the file itself.
    fs::remove(checkPath, ignored);
    if (!rebuilt || rebuilt->hex != entry.SHA256)
      return fail(fmt::format("the patch of {} from {} does not rebuild the file{}", quoteGo(entry.Path), releaseName,
                              rebuilt ? "" : ": " + rebuilt.error().message()));
    // The digest of the patch file becomes its name in files/ and its URL, just as for ordinary
    // content.
    auto digest = updater::FileSHA256(patchPath);
    if (!digest) return fail(digest.error());
    staged_.emplace(digest->hex, patchPath);
    result.patchReports.back().seconds = secondsSince(started);
    return updater::FilePatch{from.sha256,       from.size,  updater::kZstdPatchFormat, urlBase_ + "/" + digest->hex,
                              digest->bytesRead, digest->hex};
  }

  std::string repo_;
  std::string urlBase_;
  PatchLimits limits_;
  std::string staging_;
  std::map<std::pair<std::string, std::string>, std::optional<updater::FilePatch>> made_;  // by (from, to)
  std::map<std::string, std::string> staged_;  // patch digest -> staged file
};

// Takes out of the manifest every patch made from `release`; false when it had none there.
bool dropPatchesFrom(updater::ReleaseManifest& manifest, const EarlierRelease& release, PublishResult& result) {
  bool dropped = false;
  for (auto& entry : manifest.Files) {
    auto it = release.files.find(entry.Path);
    if (it == release.files.end()) continue;
    // A patch doesn't record which release it came from, so it is recognised by its base. One that
    // also serves a newer release with the same old content goes as well.
    auto removed = std::erase_if(entry.Patches, [&](const updater::FilePatch& patch) {
      if (patch.FromSHA256 != it->second.sha256) return false;
      // Takes back what addPatches counted, so the final report describes the manifest that is
      // really published.
      --result.patches;
      result.patchBytes -= patch.Size;
      ++result.patchesLeftOutForSize;
      return true;
    });
    dropped = dropped || removed > 0;
  }
  // False tells publish that the manifest is unchanged and needs no new signature.
  return dropped;
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return path.empty();
  if (pattern.starts_with("**")) {
    std::string_view rest = pattern.substr(2);
    if (rest.starts_with('/') && globMatch(rest.substr(1), path)) return true;  // "**/" may match nothing
    // Tries each possible length for "**", from nothing to the whole path, slashes included.
    for (size_t i = 0; i <= path.size(); ++i)
      if (globMatch(rest, path.substr(i))) return true;
    return false;
  }
  if (pattern[0] == '*') {
    // Position i is tried before the slash test, so "*" can stop right in front of a "/" but never
    // take one: in "data/a.cfg" it covers at most "data".
    for (size_t i = 0; i <= path.size(); ++i) {
      if (globMatch(pattern.substr(1), path.substr(i))) return true;
      if (i < path.size() && path[i] == '/') break;
    }
    return false;
  }
  if (path.empty()) return false;
  // "?" stands for one byte other than "/", so a letter that takes two bytes in UTF-8 needs two of
  // them.
  if (pattern[0] == '?' ? path[0] != '/' : pattern[0] == path[0]) return globMatch(pattern.substr(1), path.substr(1));
  return false;
}

Result<std::string> keygen(const KeygenOptions& options) {
  const std::string privatePath = platform::joinPath(options.outDir, kPrivateKeyName);
  const std::string publicPath = platform::joinPath(options.outDir, kPublicKeyName);
  // Tested before a new pair is made. Replacing the private key means that later releases no
  // longer verify with the old public key.
  if (platform::pathExists(privatePath) && !options.force)
    return fail(fmt::format("{} exists; pass --force to replace it", privatePath));
  auto pair = platform::ed25519Generate();
  if (!pair) return fail(pair.error());
  // 0700 and 0600 keep the private key readable by its owner alone on systems with Unix
  // permissions.
  if (auto made = platform::makeDirs(options.outDir, 0700); !made) return fail(made.error());
  const std::string publicKey = platform::base64Encode(pair->publicKey);
  if (auto written = writeAtomically(privatePath, platform::base64Encode(pair->privateKey) + "\n", 0600); !written)
    return fail(written.error());
  if (auto written = writeAtomically(publicPath, publicKey + "\n", 0644); !written) return fail(written.error());
  return publicKey;
}

Result<PublishResult> publish(const PublishOptions& options) {
  auto key = loadSigningKey(options.keyFile, options.keyId);
  if (!key) return fail(key.error());
  if (options.repo.empty()) return fail("--repo is required");
  // A copy, because entries are added to it and patches may be taken out again, while the caller's
  // options stay as they are.
  updater::ReleaseManifest manifest = options.manifest;
  if (!safeFileName(manifest.Channel)) return fail(fmt::format("bad channel {}", quoteGo(manifest.Channel)));
  if (trimSpace(manifest.Version).empty()) return fail("--version is required");
  // The version names the kept copy of the manifest.
  if (!safeFileName(manifest.Version)) return fail(fmt::format("bad version {}", quoteGo(manifest.Version)));

  auto files = listFolder(options.folder);
  if (!files) return fail(files.error());
  if (files->empty()) return fail(fmt::format("{} holds no files to publish", options.folder));
  if (options.blockMaps && (options.blockSize < updater::kMinBlockSize || options.blockSize > updater::kMaxBlockSize))
    return fail(fmt::format("block size {} is outside {}..{}", options.blockSize, updater::kMinBlockSize,
                            updater::kMaxBlockSize));

  // Folders come first and the repository's releases follow, newest first. The size trimming
  // further down works from the end of this list, so the folders the maker named lose their
  // patches last.
  std::vector<EarlierRelease> earlier;
  for (const auto& folder : options.patchFromFolders) {
    auto release = folderRelease(folder);
    if (!release) return fail(release.error());
    earlier.push_back(std::move(*release));
  }
  for (auto& release :
       repositoryReleases(options.repo, manifest.Channel, key->publicKeyB64, manifest.Version, options.patchReleases))
    earlier.push_back(std::move(release));

  // Everything is checked, hashed and patched before the repository's files and manifests are
  // touched; patches wait in a staging folder that goes with the builder.
  PublishResult result;
  // A path from the server's root by default. Each entry's URL is this, "/" and the digest.
  const std::string base = options.filesURL.empty() ? std::string("/files") : options.filesURL;
  PatchBuilder patches(options.repo, base, options.patchLimits);
  // With no launch executable named there is nothing to look for, so the check after the loop
  // passes.
  bool launchExeListed = manifest.LaunchExe.empty();
  std::map<std::string, std::string> maps;  // by their digest, written beside the files
  for (const auto& file : *files) {
    if (auto checked = checkInstallPath(file.relative); !checked) return fail(checked.error());
    // A file smaller than one block gains nothing from a map.
    const bool mapped = options.blockMaps && platform::fileInfo(file.local).size >= options.blockSize;
    // Content digest and block map come from one call; a block size of 0 is passed for a file that
    // gets no map.
    auto digest = updater::hashWithBlockMap(file.local, mapped ? options.blockSize : 0);
    if (!digest) return fail(digest.error());
    updater::FileEntry entry{file.relative, digest->size, digest->sha256, base + "/" + digest->sha256, false, {}};
    // Looks at the size the hashing reported, not the one asked for earlier, so entry and map
    // describe the same reading of the file.
    if (mapped && digest->size >= options.blockSize) {
      const std::string mapDigest = platform::sha256Hex(digest->map);
      // A map is stored like any other content, under its own digest. Its digest and size are
      // taken here, before it is moved into maps below.
      entry.BlockMap = updater::BlockMapRef{base + "/" + mapDigest, static_cast<int64_t>(digest->map.size()), mapDigest,
                                            options.blockSize};
      ++result.blockMaps;
      result.blockMapBytes += entry.BlockMap->Size;
      maps.emplace(mapDigest, std::move(digest->map));
    }
    entry.PreserveIfExists = std::ranges::any_of(
        options.preservePatterns, [&](const auto& pattern) { return globMatch(pattern, file.relative); });
    if (auto patched = patches.addPatches(entry, file.local, earlier, result); !patched) return fail(patched.error());
    // An exact comparison with the "/" form, so "Game.exe" is not found for a file named
    // "game.exe".
    launchExeListed = launchExeListed || file.relative == manifest.LaunchExe;
    result.totalSize += entry.Size;
    manifest.Files.push_back(std::move(entry));
  }
  if (!launchExeListed)
    return fail(
        fmt::format("launch executable {} is not among the files of {}", quoteGo(manifest.LaunchExe), options.folder));
  if (options.advertiseLauncher) {
    // Fails if no launcher has been signed into this repository yet.
    auto launcher = advertisedLauncher(options.repo, *key);
    if (!launcher) return fail(launcher.error());
    manifest.Launcher = *launcher;
  }
  // The envelope is made in full even before its size is known to fit, because the limit applies
  // to the signed text.
  auto envelope = signedEnvelope(*key, "manifest", updater::toJson(manifest));
  if (!envelope) return fail(envelope.error());
  // A launcher reads no more than its limit of a manifest: patches from the oldest releases make
  // way first, and a manifest that is too large without them is not published.
  for (size_t release = earlier.size(); release > 0 && envelope->size() > options.manifestLimit; --release) {
    // release counts down from the size, so three earlier releases are tried at index 2, 1 and 0.
    // One that contributed no patches is passed over without signing again.
    if (!dropPatchesFrom(manifest, earlier[release - 1], result)) continue;
    // The signature covers the whole record, so every change to it needs a new envelope.
    envelope = signedEnvelope(*key, "manifest", updater::toJson(manifest));
    if (!envelope) return fail(envelope.error());
  }
  if (envelope->size() > options.manifestLimit)
    return fail(
        fmt::format("the signed manifest would be {} bytes, more than the {} bytes a launcher reads: "
                    "publish fewer files",
                    envelope->size(), options.manifestLimit));
  result.manifestSize = envelope->size();
  // What the launcher will do with it, before anything is written.
  if (auto verified = updater::VerifySignedManifest(*envelope, key->publicKeyB64); !verified)
    return fail(verified.error());

  // Content-addressed: a file already in the repository is not copied again.
  for (size_t i = 0; i < files->size(); ++i) {
    // Entry i belongs to file i because the loop above added exactly one entry per listed file, in
    // order. Sorting or skipping entries in between would store content under the wrong digest.
    const auto& entry = manifest.Files[i];
    const std::string stored = platform::joinPath(options.repo, "files/" + entry.SHA256);
    // Also covers two files with equal content in one release: the second finds the first already
    // stored.
    if (platform::pathExists(stored)) continue;
    if (auto copied = copyAtomically((*files)[i].local, stored); !copied) return fail(copied.error());
    ++result.filesCopied;
  }
  if (auto stored = patches.store(manifest, result); !stored) return fail(stored.error());
  // Written after files and patches but still before any manifest that refers to them.
  for (const auto& [digest, map] : maps) {
    const std::string stored = platform::joinPath(options.repo, "files/" + digest);
    if (platform::pathExists(stored)) continue;
    if (auto written = writeAtomically(stored, map, 0644); !written) return fail(written.error());
    ++result.filesCopied;
  }
  const std::string kept = fmt::format("{}/{}/{}.json", kReleaseHistory, manifest.Channel, manifest.Version);
  // The kept copy goes before the channel's current manifest, so a run that stops between the two
  // has not yet changed what the channel offers.
  if (auto written = writeAtomically(platform::joinPath(options.repo, kept), *envelope, 0644); !written)
    return fail(written.error());
  result.manifestPath = platform::joinPath(options.repo, "manifests/" + manifest.Channel + ".json");
  // The step that makes the release visible. Everything the manifest points to is in place by now,
  // so a launcher that reads it at this moment finds its files.
  if (auto written = writeAtomically(result.manifestPath, *envelope, 0644); !written) return fail(written.error());
  result.files = manifest.Files.size();
  return result;
}

Result<updater::LauncherRelease> signLauncher(const LauncherOptions& options) {
  auto key = loadSigningKey(options.keyFile, options.keyId);
  if (!key) return fail(key.error());
  if (options.repo.empty()) return fail("--repo is required");
  // The version becomes a folder under launcher/, so it must be a plain name; an empty one is
  // refused here too.
  if (!safeFileName(options.version)) return fail(fmt::format("bad version {}", quoteGo(options.version)));
  std::error_code error;
  if (!fs::is_regular_file(options.executable, error)) return fail(fmt::format("{} is not a file", options.executable));
  auto digest = updater::FileSHA256(options.executable);
  if (!digest) return fail(digest.error());

  const std::string name = fs::path(options.executable).filename().string();
  // The URL uses escaped segments while the stored path below keeps the plain names: a space in
  // the file name is escaped in the URL but stays a space on disk.
  updater::LauncherRelease release{options.version, digest->bytesRead, digest->hex,
                                   "/launcher/" + escapePathSegment(options.version) + "/" + escapePathSegment(name),
                                   options.notes};
  auto envelope = signedEnvelope(*key, "launcher", updater::toJson(release));
  if (!envelope) return fail(envelope.error());
  // Checked before anything is written, so an envelope that doesn't verify leaves the repository's
  // current launcher alone.
  if (auto verified = updater::VerifySignedLauncherRelease(*envelope, key->publicKeyB64); !verified)
    return fail(verified.error());

  const std::string stored = platform::joinPath(options.repo, "launcher/" + options.version + "/" + name);
  // The executable goes before the envelope, which must not announce a file that isn't there yet.
  if (auto copied = copyAtomically(options.executable, stored); !copied) return fail(copied.error());
  if (auto written = writeAtomically(platform::joinPath(options.repo, kLauncherEnvelope), *envelope, 0644); !written)
    return fail(written.error());
  return release;
}

Result<std::string> verifyEnvelope(const std::string& envelopeFile, const std::string& publicKey, size_t* size) {
  auto key = loadPublicKey(publicKey);
  if (!key) return fail(key.error());
  // Read past the launcher's limit, so that an envelope over it is told by its size.
  auto body = platform::readFile(envelopeFile, kEnvelopeReadLimit);
  if (!body) return fail(body.error());
  // Set before the limit is tested, so the caller learns the size even when the envelope is
  // refused for it.
  if (size) *size = body->size();
  if (body->size() > updater::kManifestBodyLimit)
    return fail(fmt::format("{} is {} bytes, more than the {} bytes a launcher reads", envelopeFile, body->size(),
                            updater::kManifestBodyLimit));
  auto launcherMember = rawMember(*body, "launcher");
  auto manifestMember = rawMember(*body, "manifest");
  // Each member lookup can fail, or succeed and find nothing, hence the double test. Only an
  // envelope with "launcher" and without "manifest" is treated as a launcher record; any other,
  // damaged ones included, goes to the manifest check, which gives the error.
  if (launcherMember && *launcherMember && manifestMember && !*manifestMember) {
    auto release = updater::VerifySignedLauncherRelease(*body, *key);
    if (!release) return fail(release.error());
    return writeJson(updater::toJson(*release), {.indent = 2});
  }
  auto manifest = updater::VerifySignedManifest(*body, *key);
  if (!manifest) return fail(manifest.error());
  // Indented for reading, so this text is not the byte sequence the signature covers.
  return writeJson(updater::toJson(*manifest), {.indent = 2});
}

}  // namespace dv::release
