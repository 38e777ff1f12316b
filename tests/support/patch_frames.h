// Patches for tests: real ones from the maker's encoder, and hand-built zstd frames whose header
// fields a test chooses, for the decoder's refusals.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "patch_maker.h"

namespace dv::testing {

// Incompressible bytes, so that only a patch that refers to the old file can be small.
std::string incompressible(size_t size, uint32_t seed);

// The maker's patch from `base` to `target`, made in `folder`.
std::string makePatch(const std::string& folder, std::string_view base, std::string_view target);

// One zstd frame that stores `content` in raw blocks, with the window 2^windowLog and, when
// `declareSize`, the content's size in its header. It decodes to `content` without any base.
std::string rawFrame(std::string_view content, int windowLog, bool declareSize);

}  // namespace dv::testing
