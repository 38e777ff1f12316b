// A helper program run to its end with its output collected: Windows only, shared by the
// platform's runProgram and the desktop integration's hidden runs. Only std types: the numbers
// are the system's DWORDs (unsigned long on Windows).
#pragma once

#include <string>

#include "core/error.h"

namespace dv::platform::windows {

struct CapturedRun {
  std::string output;
  unsigned long exitCode = 0;
};

// Starts `commandLine` with its window hidden (SW_HIDE) and `flags` for CreateProcessW, from
// `application` (a full path; empty: the line's first word, looked up by the system), and waits
// for it to end. Standard output goes into a pipe, and standard error too when
// `errorToOutput` (else to the launcher's own). The child inherits only its input (NUL) and
// those ends. An error only when it cannot start, named after `program`. Blocks.
Result<CapturedRun> runCaptured(const std::string& program, const std::wstring& application,
                                const std::wstring& commandLine, bool errorToOutput, unsigned long flags);

}  // namespace dv::platform::windows
