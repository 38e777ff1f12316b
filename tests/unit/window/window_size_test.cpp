#include "window/window_size.h"

#include <gtest/gtest.h>

namespace dv::launcher {
namespace {

TEST(LauncherWindowPlace, ScaledToTheMonitorsDpiAndCentred) {
  const WindowRect monitor{0, 0, 3840, 2160};
  const WindowRect workArea{0, 0, 3840, 2100};  // a taskbar below
  struct Case {
    unsigned dpi;
    WindowRect expected;
  } cases[] = {
      {96, {1330, 730, 1180, 700}},    // 100 %
      {120, {1182, 642, 1475, 875}},   // 125 %
      {144, {1035, 555, 1770, 1050}},  // 150 %
      {192, {740, 380, 2360, 1400}},   // 200 %
      {0, {1330, 730, 1180, 700}},     // unknown: as at 96
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    EXPECT_EQ(placeWindow(kWindowWidth, kWindowHeight, c.dpi, monitor, workArea), c.expected);
  }
}

TEST(LauncherWindowPlace, NeverPastTheWorkArea) {
  struct Case {
    const char* name;
    unsigned dpi;
    WindowRect monitor, workArea, expected;
  } cases[] = {
      // A 1366x768 laptop at 125 %: cut to the work area, its top left at the work area's.
      {"small laptop", 120, {0, 0, 1366, 768}, {0, 0, 1366, 728}, {0, 0, 1366, 728}},
      // A second monitor left of the primary one, with its taskbar on top.
      {"monitor left of the primary", 144, {-1920, 0, 1920, 1080}, {-1920, 40, 1920, 1040}, {-1845, 40, 1770, 1040}},
      // Centred on the monitor, the window would reach under a tall taskbar: it moves up.
      {"tall taskbar", 96, {0, 0, 1280, 800}, {0, 0, 1280, 720}, {50, 20, 1180, 700}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(placeWindow(kWindowWidth, kWindowHeight, c.dpi, c.monitor, c.workArea), c.expected);
  }
}

}  // namespace
}  // namespace dv::launcher
