// std::filesystem paths from and to UTF-8 text. On Windows a path made from std::string reads
// the narrow code page of the C++ library, not UTF-8, and garbles every letter outside ASCII
// (a user folder "C:\Users\Иван"); these keep the text's meaning on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace dv {

inline std::filesystem::path utf8Path(std::string_view text) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string utf8Text(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace dv
