// Makes zstd patches in tests: the new content compressed with the old one as the reference,
// and, for the decoder's refusals, frames with chosen header fields.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace dv::testing {

struct PatchOptions {
  int level = 9;
  int windowLog = 0;            // 0: from the larger file, as a maker does
  bool contentSize = true;      // the frame declares the new file's size
};

inline std::string makeZstdPatch(std::string_view base, std::string_view target, PatchOptions options = {}) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  size_t larger = std::max<size_t>({base.size(), target.size(), 1});
  int windowLog = options.windowLog;
  if (windowLog == 0) {
    windowLog = ZSTD_WINDOWLOG_MIN;
    while ((size_t{1} << windowLog) < larger) ++windowLog;
  }
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
  ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, options.contentSize ? 1 : 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  if (!base.empty()) ZSTD_CCtx_refPrefix(context, base.data(), base.size());
  std::string patch(ZSTD_compressBound(target.size()), '\0');
  size_t written = ZSTD_compress2(context, patch.data(), patch.size(), target.data(), target.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(written)) throw std::runtime_error(ZSTD_getErrorName(written));
  patch.resize(written);
  return patch;
}

}  // namespace dv::testing
