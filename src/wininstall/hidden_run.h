// Helper programs run with their window hidden (PowerShell, taskkill): Windows only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dv::wininstall {

// The output (standard output and error together, trimmed of white space) and how the run
// ended: a failure to start, or a non-zero exit status. The output is kept in both cases.
struct HiddenRun {
  std::string output;
  Status status;
};

// Runs `program`, found on the executable search path (PATH), with `args` and its window
// hidden (SW_HIDE), and waits for it to end. The child inherits only its own pipe and input.
// Blocks the calling thread.
HiddenRun runHidden(const std::string& program, const std::vector<std::string>& args);
// PowerShell with the script as its command, no profile and no prompts. Blocks.
HiddenRun runHiddenPS(const std::string& script);

}  // namespace dv::wininstall
