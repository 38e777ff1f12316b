// Binary patches for the maker's side: a zstd frame that rebuilds a new version of a file from
// an exact earlier version, which the launcher uses as the frame's prefix. Linux tool code;
// blocking, and meant for one thread at a time per patch.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/error.h"
#include "updater/patch_apply.h"

namespace dv::release {

// The launcher maps the base whole and the decoder's window is at most 2 GiB: a file above this,
// old or new, gets no patch and downloads whole.
inline constexpr int64_t kPatchMaxFileSize = updater::kMaxPatchBaseSize;
// The strong level is tried only up to this size. It shrinks patches of programs, but on
// incompressible archive data its patches grow to many times those of the normal level, and it
// is slow on large files.
inline constexpr int64_t kPatchStrongMaxFileSize = int64_t(256) << 20;
inline constexpr int kPatchLevel = 9;
inline constexpr int kPatchStrongLevel = 16;

struct PatchLimits {
  int64_t maxFileSize = kPatchMaxFileSize;
  int64_t strongMaxFileSize = kPatchStrongMaxFileSize;
  // A patch that grows past this many bytes is given up while it is being made.
  int64_t maxPatchSize = std::numeric_limits<int64_t>::max();
};

struct MadePatch {
  int64_t size = 0;  // bytes of the patch file
  int level = 0;     // the zstd level that made it
};

// Writes to `patchPath` a zstd frame that decodes, with the whole `oldPath` file as its prefix
// (ZSTD_DCtx_refPrefix), to exactly the content of `newPath`. The frame records the new file's
// size and a checksum; its window is the larger file's size rounded up to a power of two (the
// launcher's own limit, updater::patchWindowLog), with long-distance matching, so that content moved anywhere in the
// file is found. It encodes at level 9 and, for files up to `strongMaxFileSize`, also at level 16, keeping the smaller.
// Both files are mapped, not read into memory; the patch is streamed to a temporary name beside `patchPath` and renamed
// into place only when complete.
//
// Returns nullopt, and leaves nothing at `patchPath`, when either file is above
// `maxFileSize` or when no level's patch stays within `maxPatchSize`. Fails on a file that
// cannot be read, on a patch that cannot be written, and on an encoder error. The patch is
// not decoded again here: a caller that publishes it checks it with the launcher's decoder.
Result<std::optional<MadePatch>> makePatch(const std::string& oldPath, const std::string& newPath,
                                           const std::string& patchPath, const PatchLimits& limits = {});

}  // namespace dv::release
