// Release records: whatever decodes is written again and reads back to the same record.
#include "../fuzz_common.h"
#include "updater/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dv::updater;
  auto text = fuzzText(data, size);
  if (auto manifest = decodeReleaseManifest(text)) {
    std::string written = dv::writeJson(toJson(*manifest));
    auto again = decodeReleaseManifest(written);
    DV_FUZZ_CHECK(again.has_value());
    // The two written texts are compared, not the input, whose spacing may differ from the
    // writer's.
    DV_FUZZ_CHECK(dv::writeJson(toJson(*again)) == written);
  }
  // The same bytes are also tried as the other record; failing to decode as either is an accepted
  // outcome.
  if (auto release = decodeLauncherRelease(text)) {
    std::string written = dv::writeJson(toJson(*release));
    auto again = decodeLauncherRelease(written);
    DV_FUZZ_CHECK(again.has_value());
    DV_FUZZ_CHECK(dv::writeJson(toJson(*again)) == written);
  }
  return 0;
}
