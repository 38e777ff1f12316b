// The comparison of a verified manifest with the install folder: which files must be fetched.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "updater/records.h"
#include "updater/verified_cache.h"

namespace dv::updater {

// Every manifest entry is in exactly one of the two lists, in manifest order;
// Missing + Corrupted == ToDownload.size().
struct DeltaPlan {
  std::vector<FileEntry> ToDownload;
  // One slot per entry of ToDownload: the patch that turns the installed file into the entry,
  // when the file on disk is exactly one that the entry lists a usable patch for.
  std::vector<std::optional<FilePatch>> Patches;
  std::vector<FileEntry> Skipped;
  int64_t DownloadSize = 0;  // what the downloads fetch: a patch's size where one is chosen
  int64_t TotalSize = 0;
  int Missing = 0;
  int Corrupted = 0;
  // Files of the right size that planning without hashing could not vouch for; they are among
  // Skipped, and UnverifiedSize is their bytes.
  int Unverified = 0;
  int64_t UnverifiedSize = 0;
};

// How planning reads the installed files.
enum class Hashing {
  UseCache,    // a file whose cache entry still matches is not read; the others are hashed
  Everything,  // every file is hashed, whatever the cache says (a repair)
  Never,       // nothing is read: the cache, else the size (a check while the game runs)
};
struct PlanOptions {
  // Read as `hashing` says, and given every digest that planning computes; may be null.
  VerifiedCache* cache = nullptr;
  Hashing hashing = Hashing::UseCache;
  // Digests run on threads at background CPU and disk priority.
  bool background = false;
};

// Called on the planning thread before each entry (index from 0, entry count, manifest path)
// and once at the end with (count, count, "").
using PlanFileCallback = std::function<void(int index, int total, const std::string& path)>;

// Compares the manifest with the install folder, reading every present file of the right
// size, and a file of another size only when one of its entry's patches was made from a file
// of that size; chooses the patch for a file that is exactly a patch's old file. The context
// is checked between entries only. Changes nothing but the options' cache.
Result<DeltaPlan> planDelta(const Context& context, const std::string& installDir, const ReleaseManifest& manifest,
                            const PlanFileCallback& onFile = nullptr, const PlanOptions& options = {});

}  // namespace dv::updater
