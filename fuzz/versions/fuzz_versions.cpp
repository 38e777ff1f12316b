// CompareVersions is a total order: answers in {-1,0,1}, reflexive, antisymmetric and
// transitive over three versions cut from the input at NUL bytes.
#include <string>
#include <vector>

#include "../fuzz_common.h"
#include "updater/versions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using dv::updater::CompareVersions;
  auto text = fuzzText(data, size);
  std::vector<std::string_view> parts;
  for (size_t start = 0; parts.size() < 3;) {
    size_t end = text.find('\0', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  while (parts.size() < 3) parts.push_back("");
  std::string_view a = parts[0], b = parts[1], c = parts[2];
  int ab = CompareVersions(a, b), ba = CompareVersions(b, a);
  DV_FUZZ_CHECK(ab >= -1 && ab <= 1);
  DV_FUZZ_CHECK(ab == -ba);
  DV_FUZZ_CHECK(CompareVersions(a, a) == 0);
  if (ab <= 0 && CompareVersions(b, c) <= 0) DV_FUZZ_CHECK(CompareVersions(a, c) <= 0);
  return 0;
}
