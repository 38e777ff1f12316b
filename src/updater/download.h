// Resumable download of one release file into its partial file: ranged resume, retries,
// the live speed limit, and size and SHA-256 checks. Runs on the install job's thread.
#pragma once

#include <cstdint>
#include <functional>

namespace dv::updater {

// Receives byte counts as they are written; negative when counted bytes are taken back.
using ByteCallback = std::function<void(int64_t)>;

}  // namespace dv::updater
