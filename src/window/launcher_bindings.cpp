/*
 * Builds the list of functions the page may call, from a compile-time table of names, call kinds
 * and captureless lambdas. launcherBindings wraps each entry in a closure that passes the caller's
 * window actions and the page's arguments to the entry's lambda. Window calls go to those actions,
 * folder calls go to wininstall, and a call with nothing to tell answers with JSON null.
 */
#include "window/launcher_bindings.h"

#include <algorithm>
#include <memory>
#include <ranges>
#include <string_view>
#include <utility>

#include "wininstall/wininstall.h"
#include "window/window_scripts.h"

namespace dv::launcher {

namespace {

using Kind = PageBindings::CallKind;

// Arguments come from the page unchecked: with [] or [5] the result is an empty string rather than
// a JSON type exception.
std::string stringArgument(const Json& params) {
  return !params.empty() && params[0].is_string() ? params[0].get<std::string>() : std::string();
}

struct Entry {
  std::string_view name;
  Kind kind;
  // A plain function pointer keeps the table constexpr, so an entry's lambda can capture nothing
  // and receives the actions as a parameter.
  Json (*call)(const WindowActions& actions, const Json& params);
};

constexpr Entry kEntries[] = {
    {"dvDragWindow", Kind::Quick,
     [](const WindowActions& actions, const Json&) {
       actions.drag();
       return Json();
     }},
    {"dvMinimizeWindow", Kind::Quick,
     [](const WindowActions& actions, const Json&) {
       actions.minimize();
       return Json();
     }},
    {"dvCloseWindow", Kind::Quick,
     [](const WindowActions& actions, const Json&) {
       actions.close();
       return Json();
     }},
    // The dialog may stay open for minutes: apart from the window's messages, so that the
    // system does not mark the window as hung meanwhile.
    {"dvPickFolder", Kind::Long,
     [](const WindowActions&, const Json& params) {
       auto [folder, chosen] = wininstall::PickFolderDialog(stringArgument(params));
       return Json(chosen ? folder : std::string());
     }},
    {"dvOpenFolder", Kind::Quick,
     [](const WindowActions&, const Json& params) {
       wininstall::OpenExplorerFolder(stringArgument(params));
       return Json();
     }},
};
static_assert(std::ranges::equal(kEntries | std::views::transform(&Entry::name), kBindingNames),
              "the table binds kBindingNames, in their order");

}  // namespace

std::vector<LauncherBinding> launcherBindings(WindowActions actions) {
  // One copy of the actions serves all the closures and lives until the last of them is destroyed.
  auto shared = std::make_shared<const WindowActions>(std::move(actions));
  std::vector<LauncherBinding> bindings;
  for (const Entry& entry : kEntries)
    bindings.push_back({std::string(entry.name),
                        [shared, call = entry.call](const Json& params) { return call(*shared, params); }, entry.kind});
  return bindings;
}

}  // namespace dv::launcher
