#include "wininstall/hidden_run.h"

// The one place outside the platform layer that starts Windows processes itself: the seam's
// runProgram keeps standard error apart and drops the output of a failed run, and looks the
// program up where the system does, before PATH.
#include "platform/windows/wide.h"  // windows.h first

#include "core/text.h"
#include "platform/command_line.h"
#include "platform/system.h"

namespace dv::wininstall {

namespace {

using platform::windows::fromWide;
using platform::windows::Handle;
using platform::windows::systemMessage;
using platform::windows::toWide;

Error startError(const std::string& program, DWORD code) {
  return Error("exec: \"" + program + "\": " + systemMessage(code));
}

// The first PATH folder that holds `program`. Only PATH is searched: not the launcher's own
// folder or the current folder, where whoever can drop a file there would be run instead.
Result<std::wstring> findOnPath(const std::string& program) {
  const std::wstring name = toWide(program);
  const std::wstring path = toWide(platform::getEnv("PATH"));
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring folder = path.substr(start, end - start);
    start = end + 1;
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') folder = folder.substr(1, folder.size() - 2);
    if (folder.empty()) continue;
    if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    std::wstring candidate = folder + name;
    DWORD attributes = GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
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
  std::wstring commandLine = toWide(platform::windowsCommandLine(fromWide(*executable), args));

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
    run.status = fail(startError(program, GetLastError()));
    return run;
  }
  Handle reader(readEnd), writer(writeEnd);
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                           nullptr));
  if (!input.valid()) {
    run.status = fail(startError(program, GetLastError()));
    return run;
  }

  // The child inherits its input and the pipe's write end, nothing else of the launcher's.
  HANDLE inherited[] = {input.get(), writer.get()};
  SIZE_T attributeSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::vector<char> attributeBuffer(attributeSize);
  auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)) {
    run.status = fail(startError(program, GetLastError()));
    return run;
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = writer.get();
  startup.StartupInfo.hStdError = writer.get();  // errors in the same stream, in order
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  BOOL started = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                           sizeof inherited, nullptr, nullptr) &&
                 CreateProcessW(executable->c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &info);
  DWORD startCode = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  writer.reset();  // the read ends when the child's copy closes
  input.reset();
  if (!started) {
    run.status = fail(startError(program, startCode));
    return run;
  }
  Handle process(info.hProcess), thread(info.hThread);

  std::string collected;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(reader.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) collected.append(buffer, got);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD exitCode = 0;
  GetExitCodeProcess(process.get(), &exitCode);
  run.output = std::string(trimSpace(collected));
  if (exitCode != 0) run.status = fail("exit status " + std::to_string(exitCode));
  return run;
}

HiddenRun runHiddenPS(const std::string& script) {
  return runHidden("powershell.exe",
                   {"-NoProfile", "-NonInteractive", "-STA", "-WindowStyle", "Hidden", "-Command", script});
}

}  // namespace dv::wininstall
