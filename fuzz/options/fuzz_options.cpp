// The option parser: arguments are the input cut at NUL bytes; every command line ends in
// one of the three outcomes, with a message when it is not "go on".
#include <string>
#include <vector>

#include "../fuzz_common.h"
#include "launcher/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzzText(data, size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= text.size() && args.size() < 32;) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  auto parsed = dv::launcher::parseOptions("dvlauncher", args);
  DV_FUZZ_CHECK(parsed.exitCode == -1 || parsed.exitCode == 0 || parsed.exitCode == 2);
  if (parsed.exitCode != -1) DV_FUZZ_CHECK(!parsed.message.empty());
  return 0;
}
