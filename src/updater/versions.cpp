/*
 * Orders two version strings by their dot-separated parts, compared as numbers from left to right.
 * The parts are views into the caller's text, converted one pair at a time, and the first unequal
 * pair decides.
 */
#include "updater/versions.h"

#include <cstdint>
#include <vector>

#include "core/text.h"

namespace dv::updater {

namespace {

// A part as a signed decimal integer; anything else counts 0; out of range clamps.
int64_t partValue(std::string_view part) {
  if (part.empty()) return 0;
  bool negative = false;
  size_t i = 0;
  if (part[0] == '+' || part[0] == '-') {
    negative = part[0] == '-';
    i = 1;
  }
  if (i == part.size()) return 0;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < part.size(); ++i) {
    char c = part[i];
    // This test goes on after an overflow, because a later non-digit still makes the whole part 0.
    if (c < '0' || c > '9') return 0;
    if (!overflow) {
      // The bound leaves room for any next digit, so the multiplication and addition cannot wrap.
      if (magnitude > (UINT64_MAX - 9) / 10)
        overflow = true;
      else
        magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  if (negative) {
    if (overflow || magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return INT64_MIN;
    // Negating as unsigned lets a magnitude of 2^63 become INT64_MIN without signed overflow.
    return static_cast<int64_t>(0 - magnitude);
  }
  if (overflow || magnitude > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
  return static_cast<int64_t>(magnitude);
}

std::vector<std::string_view> splitParts(std::string_view version) {
  version = trimSpace(version);
  if (!version.empty() && version[0] == 'v') version.remove_prefix(1);
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = version.find('.', start);
    // Empty parts are kept: "1..2" gives 1, 0 and 2, and an empty version gives a single part
    // worth 0.
    parts.push_back(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  auto left = splitParts(a);
  auto right = splitParts(b);
  size_t count = std::max(left.size(), right.size());
  for (size_t i = 0; i < count; ++i) {
    // A missing part counts as 0, so "1.2" equals "1.2.0", while "1.10" is newer than "1.9".
    int64_t x = i < left.size() ? partValue(left[i]) : 0;
    int64_t y = i < right.size() ? partValue(right[i]) : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

}  // namespace dv::updater
