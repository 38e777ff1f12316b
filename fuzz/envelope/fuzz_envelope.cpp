// The two signed envelopes: any input decodes or fails, and a decoded envelope can be written.
#include "../fuzz_common.h"
#include "updater/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzzText(data, size);
  if (auto manifest = dv::updater::decodeSignedManifest(text); manifest && !manifest->Manifest.empty())
    (void)dv::writeJson(dv::updater::toJson(*manifest));
  if (auto launcher = dv::updater::decodeSignedLauncherRelease(text); launcher && !launcher->Launcher.empty())
    (void)dv::writeJson(dv::updater::toJson(*launcher));
  return 0;
}
