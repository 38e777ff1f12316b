// The launcher window's title, where the window goes and how large it is: 1180 by 700 pixels at
// 96 DPI (100 % scaling), scaled to the monitor's DPI so that the page keeps its 1180 by 700 CSS
// pixels at 125 % or 150 %. Pure, so that it is tested on every system.
#pragma once

#include <string_view>

namespace dv::launcher {

inline constexpr std::string_view kWindowTitle = "DV Rodu Vudivi — Drevanta Games";

struct WindowRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowRect&) const = default;
};

inline constexpr int kWindowWidth = 1180;
inline constexpr int kWindowHeight = 700;

// A window of `width` by `height` pixels at 96 DPI, at `dpi` (96 when it is unknown, 0) rounded
// to the nearest pixel, centred on the monitor. It never reaches past the work area (the monitor less the taskbar): on
// a screen too small for the scaled window, it is cut to the work area and moved into it, so that its top and its close
// button stay reachable.
constexpr WindowRect placeWindow(int width, int height, unsigned dpi, WindowRect monitor, WindowRect workArea) {
  if (dpi == 0) dpi = 96;
  auto scaled = [dpi](int pixels) { return static_cast<int>((static_cast<long long>(pixels) * dpi + 48) / 96); };
  WindowRect window{0, 0, scaled(width), scaled(height)};
  if (workArea.width > 0 && window.width > workArea.width) window.width = workArea.width;
  if (workArea.height > 0 && window.height > workArea.height) window.height = workArea.height;
  window.x = monitor.x + (monitor.width - window.width) / 2;
  window.y = monitor.y + (monitor.height - window.height) / 2;
  if (workArea.width > 0) {
    if (window.x < workArea.x) window.x = workArea.x;
    if (window.x + window.width > workArea.x + workArea.width) window.x = workArea.x + workArea.width - window.width;
  }
  if (workArea.height > 0) {
    if (window.y < workArea.y) window.y = workArea.y;
    if (window.y + window.height > workArea.y + workArea.height)
      window.y = workArea.y + workArea.height - window.height;
  }
  return window;
}

}  // namespace dv::launcher
