// The launcher's log: one line per event on standard error, "YYYY/MM/DD HH:MM:SS message".
// Only fatal start-up errors, a failed serve loop, a missing window runtime, the HTTP library's
// own text for a failed transfer and a JSON decoder's words (the player sees a short Russian
// cause for both) are logged.
#pragma once

#include <string>
#include <string_view>

namespace dv {

std::string formatLogLine(std::string_view message);  // without the trailing line feed
void logLine(std::string_view message);
// Logs the message and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace dv
