/*
 * Makes a binary patch by compressing the new file with zstd while the old file serves as the
 * prefix that matches may refer to. makePatch maps both files once and runs encode for each level
 * that the sizes allow, handing it a byte limit that shrinks as soon as one candidate has
 * succeeded. Candidates live under temporary names beside the target, and the smallest is renamed
 * into place at the end. On failure the candidates made so far are removed, so no half-written
 * patch is left under the final name.
 */
#include "patch_maker.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_stableInBuffer: the mapped new file is the input window
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/mapped_file.h"
#include "platform/system.h"
#include "updater/patch_apply.h"

namespace dv::release {

namespace fs = std::filesystem;

namespace {

struct FreeContext {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct CloseStream {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};

// zstd returns sizes and error codes in the same size_t, so a result has to pass this test before
// it is used as a number.
Status zstdStatus(size_t code, std::string_view what) {
  if (ZSTD_isError(code)) return fail(fmt::format("zstd {}: {}", what, ZSTD_getErrorName(code)));
  return {};
}

Result<int64_t> fileSize(const std::string& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return fail(fmt::format("stat {}: {}", path, error.message()));
  return static_cast<int64_t>(size);
}

void removeQuietly(const std::string& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// One frame at one level into `outPath`. nullopt when it grows past `limit`; the partial
// output is then removed, as it is on failure.
Result<std::optional<int64_t>> encode(const platform::MappedFile& base, const platform::MappedFile& target, int level,
                                      int64_t limit, const std::string& outPath) {
  std::unique_ptr<ZSTD_CCtx, FreeContext> context(ZSTD_createCCtx());
  if (!context) return fail("zstd: out of memory");
  ZSTD_CCtx* cctx = context.get();
  // The launcher refuses a window above this; zstd picks a smaller one only for small files.
  const int windowLog = updater::patchWindowLog(int64_t(base.size()), int64_t(target.size()));
  for (auto [parameter, value] : {std::pair{ZSTD_c_compressionLevel, level},
                                  {ZSTD_c_windowLog, windowLog},
                                  {ZSTD_c_enableLongDistanceMatching, 1},
                                  {ZSTD_c_contentSizeFlag, 1},
                                  {ZSTD_c_checksumFlag, 1},
                                  {ZSTD_c_stableInBuffer, 1}})
    if (auto set = zstdStatus(ZSTD_CCtx_setParameter(cctx, parameter, value), "parameter"); !set)
      return fail(set.error());
  // The size goes into the frame header, and compression fails if the input turns out to have a
  // different length.
  if (auto set = zstdStatus(ZSTD_CCtx_setPledgedSrcSize(cctx, target.size()), "size"); !set) return fail(set.error());
  // The prefix is referenced, not copied, and holds for the next frame only, so the base must stay
  // mapped until encode returns.
  if (auto set = zstdStatus(ZSTD_CCtx_refPrefix(cctx, base.data(), base.size()), "prefix"); !set)
    return fail(set.error());

  std::unique_ptr<std::FILE, CloseStream> out(platform::openStream(outPath, "wb"));
  if (!out) return fail(fmt::format("create {}: {}", outPath, std::strerror(errno)));
  std::vector<char> buffer(ZSTD_CStreamOutSize() * 8);
  // One input struct serves the whole loop: with a stable input buffer zstd reads straight from
  // the mapping and expects the same pointer, with pos advanced by itself alone.
  ZSTD_inBuffer input{target.data(), target.size(), 0};
  int64_t written = 0;
  // Closes the stream before removing the file, since some platforms refuse to delete an open one.
  auto abandon = [&] {
    out.reset();
    removeQuietly(outPath);
  };
  for (;;) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    // The whole input is there from the start, so ZSTD_e_end is passed every time. The result is 0
    // once the frame is complete and flushed; anything else means another round with an empty
    // buffer.
    const size_t remaining = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_end);
    if (auto ok = zstdStatus(remaining, "compress"); !ok) {
      abandon();
      return fail(ok.error());
    }
    written += static_cast<int64_t>(output.pos);
    // Tested before the write, so a patch that is too large costs no more disk or time than it has
    // to.
    if (written > limit) {
      abandon();
      return std::optional<int64_t>();
    }
    if (std::fwrite(buffer.data(), 1, output.pos, out.get()) != output.pos) {
      // Saved first, because closing and removing the file may change errno.
      const int code = errno;
      abandon();
      return fail(fmt::format("write {}: {}", outPath, std::strerror(code)));
    }
    if (remaining == 0) break;
  }
  // Buffered data may fail to reach the disk only here, so closing counts as part of writing.
  // release() hands the stream to fclose, so the deleter doesn't close it a second time.
  if (std::fflush(out.get()) != 0 || std::fclose(out.release()) != 0) {
    const int code = errno;
    removeQuietly(outPath);
    return fail(fmt::format("write {}: {}", outPath, std::strerror(code)));
  }
  return std::optional<int64_t>(written);
}

}  // namespace

Result<std::optional<MadePatch>> makePatch(const std::string& oldPath, const std::string& newPath,
                                           const std::string& patchPath, const PatchLimits& limits) {
  auto oldSize = fileSize(oldPath);
  if (!oldSize) return fail(oldSize.error());
  auto newSize = fileSize(newPath);
  if (!newSize) return fail(newSize.error());
  // Decided from the sizes alone, before anything is mapped. An empty result means "no patch",
  // which is not an error.
  if (*oldSize > limits.maxFileSize || *newSize > limits.maxFileSize) return std::optional<MadePatch>();

  auto base = platform::MappedFile::openReadOnly(oldPath);
  if (!base) return fail(base.error());
  auto target = platform::MappedFile::openReadOnly(newPath);
  if (!target) return fail(target.error());

  std::vector<int> levels{kPatchLevel};
  if (std::max(*oldSize, *newSize) <= limits.strongMaxFileSize) levels.push_back(kPatchStrongLevel);
  std::optional<MadePatch> best;
  std::string bestPath;
  for (int level : levels) {
    const std::string candidate = fmt::format("{}.{}.tmp", patchPath, level);
    // A later level is worth keeping only when it is smaller than the best so far.
    const int64_t limit = best ? best->size - 1 : limits.maxPatchSize;
    // If level 9 gave 1000 bytes, level 16 runs with a limit of 999, so a result of equal size is
    // dropped and the earlier one stays.
    auto size = encode(*base, *target, level, limit, candidate);
    if (!size) {
      if (best) removeQuietly(bestPath);
      return fail(size.error());
    }
    // Over the limit: encode has already removed its output, and the best so far still stands.
    if (!*size) continue;
    if (best) removeQuietly(bestPath);
    best = MadePatch{**size, level};
    bestPath = candidate;
  }
  if (!best) return best;
  std::error_code error;
  fs::rename(bestPath, patchPath, error);
  if (error) {
    removeQuietly(bestPath);
    return fail(fmt::format("rename {} to {}: {}", bestPath, patchPath, error.message()));
  }
  return best;
}

}  // namespace dv::release
