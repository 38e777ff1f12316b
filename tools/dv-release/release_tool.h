// The maker's side of signed releases: keys, the release repository the update server serves,
// and checks of what was published. Every operation validates all of its input before it
// writes, and writes each file to a temporary name first, so a failure leaves no half release.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "patch_maker.h"
#include "updater/block_map.h"
#include "updater/records.h"
#include "updater/verification.h"

namespace dv::release {

struct KeygenOptions {
  std::string outDir = ".dvkeys";
  bool force = false;  // replace an existing private key
};
// Writes <outDir>/ed25519.key (base64 seed, mode 0600) and <outDir>/ed25519.pub (base64 public
// key); returns the public key text.
Result<std::string> keygen(const KeygenOptions& options);

struct PublishOptions {
  std::string keyFile;
  std::string keyId;  // empty: derived from the public key
  std::string repo;
  std::string folder;
  updater::ReleaseManifest manifest;          // every field but Files and Launcher
  std::vector<std::string> preservePatterns;  // globs over the "/" paths
  bool advertiseLauncher = false;             // embed <repo>/launcher/launcher.json's release
  // Where the files are fetched from: each entry's url is this plus "/<sha256>". Empty: the
  // update server's own "/files" route.
  std::string filesURL;
  // Earlier releases to make binary patches from: folders of their files, as they were given
  // to --from. A changed file gets a patch from each earlier version that differs.
  std::vector<std::string> patchFromFolders;
  // Also patch from this many of the channel's newest earlier releases kept in the repository
  // (releases/<channel>/<version>.json, and the channel's current manifest).
  int patchReleases = 0;
  PatchLimits patchLimits;  // maxPatchSize is ignored: a patch is kept only up to half its file
  // Every file of at least one block gets a block map of this block size, stored in files/
  // and named by the file's entry; false: no maps.
  bool blockMaps = true;
  int64_t blockSize = updater::kDefaultBlockSize;
  // The most a signed manifest may weigh: what the launcher reads. Past it the patches from the
  // oldest releases go first; a manifest still too large is refused.
  size_t manifestLimit = updater::kManifestBodyLimit;
};
// One patch made by publish, kept or not, for the maker's log.
struct PatchReport {
  std::string path;
  std::string from;  // the earlier release: a folder, or "<channel> <version>"
  int64_t fileSize = 0;
  int64_t patchSize = 0;  // 0: larger than half the file, left out
  int level = 0;
  double seconds = 0;  // making and checking it
};
struct PublishResult {
  std::string manifestPath;
  size_t files = 0;
  size_t filesCopied = 0;
  int64_t totalSize = 0;
  size_t patches = 0;                // listed in the manifest
  int64_t patchBytes = 0;            // their total size
  size_t patchesDropped = 0;         // made, but larger than half their file
  size_t patchesLeftOutForSize = 0;  // made and good, left out to keep the manifest readable
  size_t manifestSize = 0;           // the signed envelope's bytes
  size_t blockMaps = 0;              // files with a block map
  int64_t blockMapBytes = 0;         // the maps' total size
  std::vector<PatchReport> patchReports;
};
Result<PublishResult> publish(const PublishOptions& options);

struct LauncherOptions {
  std::string keyFile;
  std::string keyId;
  std::string repo;
  std::string executable;
  std::string version;
  std::string notes;
};
// Copies the executable to <repo>/launcher/<version>/<name> and writes <repo>/launcher/launcher.json.
Result<updater::LauncherRelease> signLauncher(const LauncherOptions& options);

// Checks an envelope of either kind with the public key (a file, or the base64 text itself)
// and returns the decoded record as indented JSON. One larger than the launcher reads fails,
// naming its size and the limit. `size`, when given, receives the envelope's bytes.
Result<std::string> verifyEnvelope(const std::string& envelopeFile, const std::string& publicKey,
                                   size_t* size = nullptr);

// Glob over "/" paths: "*" and "?" stay within one element, "**" crosses elements.
bool globMatch(std::string_view pattern, std::string_view path);

}  // namespace dv::release
