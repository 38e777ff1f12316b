#include "wininstall/hidden_run.h"

// Unlike the seam's runProgram, a hidden run keeps standard error in its output and the output
// of a failed run, and looks the program up on PATH only.
#include "core/text.h"
#include "platform/captured_run.h"
#include "platform/command_line.h"
#include "platform/system.h"
#include "platform/wide_text.h"

namespace dv::wininstall {

namespace {

// The first PATH folder that holds `program`. Only PATH is searched: not the launcher's own
// folder or the current folder, where whoever can drop a file there would be run instead.
Result<std::string> findOnPath(const std::string& program) {
  const std::string path = platform::getEnv("PATH");
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(start, end - start);
    start = end + 1;
    if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"')
      folder = folder.substr(1, folder.size() - 2);
    if (folder.empty()) continue;
    if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
    std::string candidate = folder + program;
    auto type = platform::fileInfo(candidate).type;
    if (type != platform::FileType::Missing && type != platform::FileType::Folder) return candidate;
  }
  return fail("exec: \"" + program + "\": executable file not found in %PATH%");
}

}  // namespace

HiddenRun runHidden(const std::string& program, const std::vector<std::string>& args) {
  HiddenRun run;
  auto executable = findOnPath(program);
  if (!executable) {
    run.status = fail(executable.error());
    return run;
  }
  // Errors in the same stream as the output, in order.
  auto captured = platform::windows::runCaptured(
      program, platform::windows::toWide(*executable),
      platform::windows::toWide(platform::windowsCommandLine(*executable, args)), true, 0);
  if (!captured) {
    run.status = fail(captured.error());
    return run;
  }
  run.output = std::string(trimSpace(captured->output));
  if (captured->exitCode != 0) run.status = fail("exit status " + std::to_string(captured->exitCode));
  return run;
}

HiddenRun runHiddenPS(const std::string& script) {
  return runHidden("powershell.exe",
                   {"-NoProfile", "-NonInteractive", "-STA", "-WindowStyle", "Hidden", "-Command", script});
}

}  // namespace dv::wininstall
