// Applying a binary patch: zstd's patch mode, where the installed file is the decoder's
// reference and the patch is one zstd frame that yields the new file. Memory stays at about
// 1 MB whatever the file's size: the old file and the output are mapped, and the decoder
// writes straight into the mapped output.
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace dv::updater {

// The one patch format this launcher understands.
inline constexpr const char* kZstdPatchFormat = "zstd";
// The largest old file a patch may refer to; larger files are always downloaded whole.
inline constexpr int64_t kMaxPatchBaseSize = int64_t{1} << 31;

// The largest window (as a power of two) a patch between files of these sizes may ask for: the
// larger of the two sizes rounded up to a power of two, at least zstd's smallest window. A patch
// maker sets its window from the same rule; -1 when the files are too large for any patch
// (above 2 GiB, the largest window the decoder is allowed to use).
int patchWindowLog(int64_t baseSize, int64_t outputSize);

// Decodes the patch at `patchPath` against the file at `basePath` into a new file at `outPath`
// of exactly `outputSize` bytes, and returns that size. Runs on the calling thread and blocks
// for the whole decode; between input chunks it stops with the context's error once the context
// is done.
//
// The base file is mapped read-only and never written. Before any output is made, the frame
// header is read and a window above patchWindowLog() is refused, as is a frame whose declared
// size is not `outputSize`. At most `outputSize` bytes are ever written: a patch that yields
// more, or less, or that carries anything after its one frame, fails. The output file is
// created (or truncated) at full size before decoding, so after a failure or a crash it holds
// no usable content; the caller deletes it, and verifies a success against the entry's digest
// before it trusts it. Errors are Russian sentences naming the patch file.
Result<int64_t> applyZstdPatch(const Context& context, const std::string& basePath, const std::string& patchPath,
                               const std::string& outPath, int64_t outputSize);

}  // namespace dv::updater
