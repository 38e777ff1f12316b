#include "updater/patch_apply.h"

#include <algorithm>
#include <memory>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY  // the frame header reader and the stable output buffer
#include <zstd.h>
#include <zstd_errors.h>

#include <fmt/format.h>

#include "core/path_rules.h"
#include "platform/file_reader.h"
#include "platform/mapped_file.h"

namespace dv::updater {

namespace {

struct DContextFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
using DContext = std::unique_ptr<ZSTD_DCtx, DContextFree>;

// Reads the frame header from the start of the patch into `buffer`, reading more until the
// header is complete. Returns the bytes read so far, which the decoder then takes as its first
// input.
Result<size_t> readFrameHeader(platform::FileReader& reader, std::vector<char>& buffer, ZSTD_frameHeader& header,
                               const std::string& name) {
  size_t filled = 0;
  for (;;) {
    size_t needed = ZSTD_getFrameHeader(&header, buffer.data(), filled);
    if (ZSTD_isError(needed))
      return fail(fmt::format("патч {} не является кадром zstd: {}", name, ZSTD_getErrorName(needed)));
    if (needed == 0) return filled;
    if (needed > buffer.size()) return fail(fmt::format("патч {} не является кадром zstd", name));
    auto n = reader.read(buffer.data() + filled, buffer.size() - filled);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(fmt::format("патч {} оборван в заголовке", name));
    filled += *n;
  }
}

}  // namespace

int patchWindowLog(int64_t baseSize, int64_t outputSize) {
  int64_t larger = std::max<int64_t>({baseSize, outputSize, 1});
  if (larger > kMaxPatchBaseSize) return -1;
  int log = 0;
  while ((int64_t{1} << log) < larger) ++log;
  return std::max(log, ZSTD_WINDOWLOG_MIN);
}

Result<int64_t> applyZstdPatch(const Context& context, const std::string& basePath, const std::string& patchPath,
                               const std::string& outPath, int64_t outputSize) {
  const std::string name = lastPathElement(patchPath);
  if (outputSize < 0) return fail(fmt::format("патч {}: неверный размер результата {}", name, outputSize));
  auto base = platform::MappedFile::openReadOnly(basePath);
  if (!base) return fail(base.error());
  const int windowLog = patchWindowLog(static_cast<int64_t>(base->size()), outputSize);
  if (windowLog < 0) return fail(fmt::format("патч {}: файлы больше 2 ГиБ не обновляются патчем", name));

  auto reader = platform::FileReader::open(patchPath);
  if (!reader) return fail(reader.error());
  std::vector<char> buffer(ZSTD_DStreamInSize());
  ZSTD_frameHeader header{};
  auto filled = readFrameHeader(*reader, buffer, header, name);
  if (!filled) return fail(filled.error());
  // A patch is one real frame; nothing else is expected, so nothing else is accepted.
  if (header.frameType != ZSTD_frame) return fail(fmt::format("патч {} не является кадром zstd", name));
  const unsigned long long budget = 1ULL << windowLog;
  if (header.windowSize > budget)
    return fail(fmt::format("патч {} требует окно {} байт, допустимо не больше {}", name, header.windowSize, budget));
  if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN &&
      header.frameContentSize != static_cast<unsigned long long>(outputSize))
    return fail(fmt::format("патч {} даёт файл {} байт вместо {}", name, header.frameContentSize, outputSize));

  DContext decoder(ZSTD_createDCtx());
  if (!decoder) return fail(fmt::format("патч {}: не хватает памяти для распаковки", name));
  auto setup = [&](size_t code) { return !ZSTD_isError(code); };
  // The decoder writes straight into the mapped output, which then also serves as its window,
  // and refers back into the mapped old file: no window buffer of its own is allocated.
  if (!setup(ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, windowLog)) ||
      !setup(ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_stableOutBuffer, 1)) ||
      (base->size() > 0 && !setup(ZSTD_DCtx_refPrefix(decoder.get(), base->data(), base->size()))))
    return fail(fmt::format("патч {}: не удалось настроить распаковку", name));

  auto output = platform::MappedFile::createWritable(outPath, outputSize);
  if (!output) return fail(output.error());
  ZSTD_outBuffer out{output->writableData(), output->size(), 0};
  bool frameEnded = false;
  size_t available = *filled;
  for (;;) {
    if (auto error = context.err()) return fail(*error);
    if (available == 0) {
      auto n = reader->read(buffer.data(), buffer.size());
      if (!n) return fail(n.error());
      if (*n == 0) break;
      available = *n;
    }
    if (frameEnded) return fail(fmt::format("в патче {} лишние данные после кадра", name));
    ZSTD_inBuffer in{buffer.data(), available, 0};
    while (in.pos < in.size) {
      if (frameEnded) return fail(fmt::format("в патче {} лишние данные после кадра", name));
      const size_t inBefore = in.pos, outBefore = out.pos;
      size_t result = ZSTD_decompressStream(decoder.get(), &out, &in);
      if (ZSTD_isError(result)) {
        if (ZSTD_getErrorCode(result) == ZSTD_error_dstSize_tooSmall)
          return fail(fmt::format("патч {} даёт больше {} байт", name, outputSize));
        return fail(fmt::format("патч {} повреждён: {}", name, ZSTD_getErrorName(result)));
      }
      if (result == 0) {
        frameEnded = true;
      } else if (in.pos == inBefore && out.pos == outBefore) {
        // No progress with input left: the output is full and the frame wants to go on.
        return fail(fmt::format("патч {} даёт больше {} байт", name, outputSize));
      }
    }
    available = 0;
  }
  if (!frameEnded) return fail(fmt::format("патч {} оборван", name));
  if (out.pos != static_cast<size_t>(outputSize))
    return fail(fmt::format("патч {} даёт {} байт вместо {}", name, out.pos, outputSize));
  if (auto closed = output->close(); !closed) return fail(closed.error());
  return static_cast<int64_t>(out.pos);
}

}  // namespace dv::updater
