// The Windows command line of a program and its arguments, quoted by the rules the C runtime
// and CommandLineToArgvW use to split it again. A pure function, tested on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dv::platform {

// One argument as it must appear on the line: unchanged when it needs no quotes, otherwise in
// double quotes with inner quotes and the backslashes before them escaped.
std::string quoteWindowsArgument(std::string_view argument);
// The program, then each argument, joined by spaces.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace dv::platform
