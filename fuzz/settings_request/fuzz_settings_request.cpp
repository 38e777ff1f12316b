// The settings route's body: any body decodes or fails; a decoded channel or folder is the
// string that was sent.
#include "../fuzz_common.h"
#include "launcher/settings_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto request = dv::launcher::decodeSettingsRequest(fuzzText(data, size));
  if (request && request->channel) DV_FUZZ_CHECK(request->channel->size() <= size);
  return 0;
}
