// The functions the launcher's page calls on its window, one table for every system: what each
// reads of its arguments, how it runs and what it answers. A host gives only the actions that
// need its own system.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "window/page_bindings.h"

namespace dv::launcher {

struct WindowActions {
  // Moves the window with the mouse until the button is released; nothing when the press has
  // already ended by the time the page's call arrives, or the window would follow the pointer
  // with no button held.
  std::function<void()> drag;
  std::function<void()> minimize;
  // Closes the window soon, not inside the call, so that the call is still answered.
  std::function<void()> close;
};

struct LauncherBinding {
  std::string name;
  PageBindings::Function function;
  PageBindings::CallKind kind;
};

// The bindings of kBindingNames, in that order.
std::vector<LauncherBinding> launcherBindings(WindowActions actions);

}  // namespace dv::launcher
