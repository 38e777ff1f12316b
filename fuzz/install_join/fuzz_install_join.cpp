// safeInstallJoin: whatever it accepts lies below the install folder, for an absolute and a
// relative install folder.
#include <filesystem>
#include <string>

#include "../fuzz_common.h"
#include "updater/install_paths.h"

namespace {
bool below(const std::string& folder, const std::string& joined) {
  namespace fs = std::filesystem;
  // Both paths are normalized as text alone, so neither has to exist and symbolic links are not
  // followed.
  std::string base = fs::absolute(folder).lexically_normal().string();
  std::string path = fs::absolute(joined).lexically_normal().string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The added slash keeps siblings out: /srv/games/dv2/x starts with /srv/games/dv but is not
  // below it. The folder itself does not count either.
  if (path == base || !path.starts_with(base + "/")) return false;
  for (const auto& element : fs::path(path.substr(base.size())))
    if (element == "..") return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto path = fuzzText(data, size);
  for (const char* folder : {"/srv/games/DV Varer", "games/dv"}) {
    auto joined = dv::updater::safeInstallJoin(folder, path);
    if (!joined) continue;
    // C file calls stop at a NUL, so such a path would name another file.
    DV_FUZZ_CHECK(joined->find('\0') == std::string::npos);
    DV_FUZZ_CHECK(below(folder, *joined));
  }
  return 0;
}
