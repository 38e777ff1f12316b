// Lets test failures print a progress state by its text, as the page would see it.
#pragma once

#include <ostream>

#include "updater/progress_state.h"

namespace dv::updater {

inline std::ostream& operator<<(std::ostream& out, ProgressState state) { return out << stateText(state); }

}  // namespace dv::updater
