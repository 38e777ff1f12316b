// What every launcher window gives its page, whatever the browser engine: the five page
// bindings, in the order they are bound, and the start-up script run before the page's own
// scripts in every document.
#pragma once

#include <array>
#include <string_view>

namespace dv::launcher {

inline constexpr std::array<std::string_view, 5> kBindingNames = {"dvDragWindow", "dvMinimizeWindow", "dvCloseWindow",
                                                                  "dvPickFolder", "dvOpenFolder"};

// The launcher flag, no context menu, and none of the keys that open the developer tools or the
// page source.
inline constexpr std::string_view kStartupScript = R"JS(window.__DV_LAUNCHER__ = true;
document.addEventListener("contextmenu", (event) => event.preventDefault(), true);
window.addEventListener("keydown", (event) => {
  const key = String(event.key || "").toUpperCase();
  const devKey = key === "F12" || (event.ctrlKey && event.shiftKey && (key === "I" || key === "J" || key === "C")) ||
    (event.ctrlKey && key === "U");
  if (devKey) {
    event.preventDefault();
    event.stopPropagation();
  }
}, true);)JS";

}  // namespace dv::launcher
