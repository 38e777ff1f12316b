// The news feed: any input decodes or fails; a decoded feed reads back the same.
#include "../fuzz_common.h"
#include "updater/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dv::updater;
  if (auto feed = decodeNewsFeed(fuzzText(data, size))) {
    std::string written = dv::writeJson(toJson(*feed));
    auto again = decodeNewsFeed(written);
    DV_FUZZ_CHECK(again.has_value());
    DV_FUZZ_CHECK(dv::writeJson(toJson(*again)) == written);
  }
  return 0;
}
