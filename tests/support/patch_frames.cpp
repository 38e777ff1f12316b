/*
 * Makes the inputs for patch tests. incompressible gives repeatable noise from a seed, makePatch
 * runs the real maker through files in the caller's folder, and rawFrame writes a zstd frame byte
 * by byte, so that its header can claim what a test wants.
 */
#include "support/patch_frames.h"

#include <algorithm>

namespace dv::testing {

std::string incompressible(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  for (auto& c : data) {
    seed = seed * 1664525u + 1013904223u;
    // The top byte is kept because the low bits of such a generator repeat after few steps.
    c = static_cast<char>(seed >> 24);
  }
  return data;
}

std::string makePatch(const std::string& folder, std::string_view base, std::string_view target) {
  auto write = [&](const char* name, std::string_view content) {
    std::string path = folder + "/" + name;
    // The temporary stream closes at the end of this statement, so the maker reads a complete
    // file.
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
  };
  std::string patchPath = folder + "/made.patch";
  auto made = release::makePatch(write("made.old", base), write("made.new", target), patchPath);
  EXPECT_TRUE(made && *made) << (made ? "no patch" : made.error().message());
  std::ifstream in(patchPath, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string rawFrame(std::string_view content, int windowLog, bool declareSize) {
  std::string frame("\x28\xb5\x2f\xfd", 4);
  // Frame header: the size as 8 bytes, or none (then the window descriptor says the window).
  frame += static_cast<char>(declareSize ? 0xc0 : 0x00);
  // The exponent counts from 10 and sits above three mantissa bits: windowLog 20 gives 10 << 3 =
  // 0x50.
  frame += static_cast<char>((windowLog - 10) << 3);
  if (declareSize)
    for (int i = 0; i < 8; ++i) frame += static_cast<char>(static_cast<uint64_t>(content.size()) >> (8 * i));
  constexpr size_t kBlock = 128 * 1024;
  size_t at = 0;
  // The body runs at least once, so empty content still gets its last block, of length 0.
  do {
    size_t length = std::min(kBlock, content.size() - at);
    bool last = at + length == content.size();
    uint32_t header = static_cast<uint32_t>(length << 3) | (last ? 1u : 0u);  // raw block
    for (int i = 0; i < 3; ++i) frame += static_cast<char>(header >> (8 * i));
    frame.append(content.substr(at, length));
    at += length;
  } while (at < content.size());
  return frame;
}

}  // namespace dv::testing
