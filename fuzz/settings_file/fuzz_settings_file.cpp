// The settings-file reader: any text reads or fails without harm, and what was taken from it
// is written and read back unchanged.
#include "../fuzz_common.h"
#include "launcher/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dv::launcher;
  LauncherSettings settings;
  (void)decodeSettingsFile(fuzzText(data, size), settings);
  std::string written = dv::writeJson(settingsToJson(settings, settings.AuthToken), {.indent = 2});
  LauncherSettings again;
  auto reread = decodeSettingsFile(written, again);
  DV_FUZZ_CHECK(reread.has_value());
  DV_FUZZ_CHECK(dv::writeJson(settingsToJson(again, again.AuthToken), {.indent = 2}) == written);
  return 0;
}
