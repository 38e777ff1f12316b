// The page files built into the executable at build time.
#pragma once

#include <span>
#include <string_view>

namespace dv::launcher {

struct UiAsset {
  std::string_view name;  // file name, e.g. "index.html"
  std::string_view data;
};

std::span<const UiAsset> uiAssets();

}  // namespace dv::launcher
