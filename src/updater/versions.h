// The version order of releases: dot-separated signed integers, "v" prefix ignored.
#pragma once

#include <string_view>

namespace dv::updater {

// 1 when a is newer, -1 when b is newer, 0 when equal in the version order.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace dv::updater
