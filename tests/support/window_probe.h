// Test builds link this in place of a window: it counts the calls that other tasks make.
#pragma once

#include <atomic>

namespace dv::testing {

inline std::atomic<int> windowMinimized{0};
inline std::atomic<int> windowRaised{0};
inline std::atomic<int> windowClosed{0};
inline std::atomic<bool> windowToldGameRunning{false};

}  // namespace dv::testing
