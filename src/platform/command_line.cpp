#include "platform/command_line.h"

namespace dv::platform {

std::string quoteWindowsArgument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(argument);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each is doubled, and the
    // quote itself is escaped.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote every backslash is doubled.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  // The program name is split by simpler rules: it ends at the next quote, so it is only ever
  // wrapped, never escaped (a file name cannot hold a quote).
  // Appended piece by piece: gcc 12 misreads the concatenated temporaries as overlapping copies.
  std::string line;
  const bool wrapped = program.empty() || program.find_first_of(" \t") != std::string_view::npos;
  if (wrapped) line.push_back('"');
  line.append(program);
  if (wrapped) line.push_back('"');
  for (const auto& arg : args) {
    line.push_back(' ');
    line.append(quoteWindowsArgument(arg));
  }
  return line;
}

}  // namespace dv::platform
