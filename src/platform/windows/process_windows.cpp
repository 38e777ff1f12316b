// Processes through CreateProcessW. A child inherits exactly the handles listed for it
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST): never the launcher's sockets or files, which every
// other inheritable handle could otherwise leak to it.
#include "platform/windows/wide.h"  // windows.h before the other system headers

#include <tlhelp32.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "platform/captured_run.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/system.h"

namespace dv::platform {

using windows::fromWide;
using windows::Handle;
using windows::systemMessage;
using windows::toWide;
using windows::widePath;

namespace {

Error startError(const std::string& program, DWORD code) {
  return Error("exec: \"" + program + "\": " + systemMessage(code));
}

// An inheritable duplicate of a standard handle, or of the NUL device when there is none.
Handle inheritableCopy(HANDLE source, bool forWriting) {
  // The caller's own handle stays as it was; only the duplicate is inheritable. A failed
  // duplication falls through to NUL too, which reads as end of file and discards writes.
  HANDLE copy = nullptr;
  if (source && source != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return Handle(copy);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", forWriting ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inherit, OPEN_EXISTING, 0, nullptr));
}

// The handles are borrowed: whoever fills this in must keep them open until createProcess returns.
struct StartOptions {
  std::wstring application;  // empty: the first word of the line, looked up on the search path
  std::wstring commandLine;
  std::wstring workingDir;
  std::wstring environment;                                   // empty: the caller's
  HANDLE input = nullptr, output = nullptr, error = nullptr;  // inheritable; null: none at all
  DWORD flags = 0;
  bool hideWindow = false;
};

// Starts the process with only the three given handles inherited. Fills `info`.
BOOL createProcess(StartOptions& options, PROCESS_INFORMATION& info) {
  // On failure the reason is left in GetLastError for the caller, which must read it before making
  // other system calls.
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  // A handle may serve as several streams but is listed once: with output and error on one pipe,
  // three streams give two entries. The attribute list stores a pointer to this vector's data, so
  // the vector must stay alive and unchanged until the list is deleted.
  std::vector<HANDLE> inherited;
  for (HANDLE handle : {options.input, options.output, options.error})
    if (handle && std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) inherited.push_back(handle);
  // With no handles given, the flag stays off and CreateProcessW below is told to inherit nothing.
  if (!inherited.empty()) {
    startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = options.input;
    startup.StartupInfo.hStdOutput = options.output;
    startup.StartupInfo.hStdError = options.error;
  }
  if (options.hideWindow) {
    startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
  }
  SIZE_T size = 0;
  // This first call is expected to fail; it only reports how many bytes the list needs for one
  // attribute.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributes(size);
  startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size)) return FALSE;
  if (!inherited.empty() &&
      !UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    DeleteProcThreadAttributeList(startup.lpAttributeList);
    return FALSE;
  }
  std::wstring line = options.commandLine;  // CreateProcessW may write into it
  DWORD flags = options.flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  BOOL ok = CreateProcessW(
      options.application.empty() ? nullptr : options.application.c_str(), line.data(), nullptr, nullptr,
      inherited.empty() ? FALSE : TRUE, flags, options.environment.empty() ? nullptr : options.environment.data(),
      options.workingDir.empty() ? nullptr : options.workingDir.c_str(), &startup.StartupInfo, &info);
  // Deleting the attribute list may overwrite the last error, so the code is saved before and
  // restored after for the caller's message.
  DWORD code = GetLastError();
  DeleteProcThreadAttributeList(startup.lpAttributeList);
  SetLastError(code);
  return ok;
}

// The processes started by startProcess, until waitProcess releases them: the id alone could
// be reused by another process once this one has ended.
std::mutex startedMutex;
// Touched only under startedMutex. Each entry owns its handle, and waitProcess takes over that
// ownership when it erases the entry.
std::map<int64_t, HANDLE> startedProcesses;

// `entry` is a whole "NAME=value" string. For the name PATH, the entry "Path=C:\bin" matches:
// character 4 is '=' and the first four are equal without case. "PATHEXT=.EXE" fails because
// character 4 is 'E'.
bool sameName(std::wstring_view entry, std::wstring_view name) {
  return entry.size() > name.size() && entry[name.size()] == L'=' &&
         CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(), static_cast<int>(name.size()),
                              TRUE) == CSTR_EQUAL;
}

// This process's environment block with `overrides` replacing variables of the same name
// (names compare without regard to case, as Windows does), double-NUL terminated.
std::wstring mergedEnvironment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::pair<std::wstring, std::wstring>> wide;
  for (const auto& [name, value] : overrides) wide.emplace_back(toWide(name), toWide(value));
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  // The block is a run of NUL-terminated strings closed by an empty one, so each step skips a
  // string and its NUL.
  for (const wchar_t* entry = strings; entry && *entry; entry += wcslen(entry) + 1) {
    std::wstring_view text(entry);
    bool replaced = false;
    // Entries such as "=C:=C:\dir" hold the per-drive folders; they are kept as they are.
    for (const auto& [name, value] : wide) replaced = replaced || (!text.starts_with(L'=') && sameName(text, name));
    if (!replaced) block.append(text).push_back(L'\0');
  }
  if (strings) FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : wide) block.append(name).append(L"=").append(value).push_back(L'\0');
  // Even with no variables at all the block holds this NUL, so createProcess never takes it for
  // the empty string that means the caller's environment.
  block.push_back(L'\0');
  return block;
}

}  // namespace

namespace windows {

// Runs a program to its end and returns its standard output and exit code. Input comes from NUL,
// so a child that reads it sees end of file instead of waiting. A non-zero exit code is not an
// error here; the caller judges it.
Result<CapturedRun> runCaptured(const std::string& program, const std::wstring& application,
                                const std::wstring& commandLine, bool errorToOutput, DWORD flags) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return fail(startError(program, GetLastError()));
  Handle reader(readEnd), writer(writeEnd);
  // Both pipe ends were created inheritable, but only the write end is meant for a child.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  Handle input = inheritableCopy(nullptr, false);
  Handle error = errorToOutput ? Handle() : inheritableCopy(GetStdHandle(STD_ERROR_HANDLE), true);

  StartOptions options;
  options.application = application;
  options.commandLine = commandLine;
  options.input = input.get();
  options.output = writer.get();
  options.error = errorToOutput ? writer.get() : error.get();
  options.flags = flags;
  options.hideWindow = true;
  PROCESS_INFORMATION info{};
  if (!createProcess(options, info)) return fail(startError(program, GetLastError()));
  Handle process(info.hProcess), thread(info.hThread);
  // While this process held a write end, the read loop below would never see the pipe end and
  // would hang.
  writer.reset();  // the pipe ends when the child's copy closes

  CapturedRun run;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(reader.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) run.output.append(buffer, got);
  // Waiting comes after reading: a child with more output than the pipe can buffer blocks until it
  // is read, so the opposite order could deadlock.
  WaitForSingleObject(process.get(), INFINITE);
  GetExitCodeProcess(process.get(), &run.exitCode);
  return run;
}

}  // namespace windows

Result<std::string> runProgram(const std::string& program, const std::vector<std::string>& args) {
  // A console helper would otherwise open a console window over the launcher.
  auto run = windows::runCaptured(program, L"", toWide(windowsCommandLine(program, args)), false, CREATE_NO_WINDOW);
  if (!run) return fail(run.error());
  if (run->exitCode == 0) return std::move(run->output);
  // On a non-zero exit the captured output is dropped; the error carries only the status.
  return fail("exit status " + std::to_string(run->exitCode));
}

// Passes no handles, so the child inherits none. Closing both handles at once does not stop the
// child; it only gives up the means to wait for it, and waitProcess does not know it.
Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  StartOptions options;
  options.commandLine = toWide(windowsCommandLine(program, args));
  options.flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION info{};
  if (!createProcess(options, info)) return fail(startError(program, GetLastError()));
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

Result<int64_t> startProcess(const ProcessStart& start) {
  // A relative path means the caller's folder, not the child's working folder.
  std::wstring executable = widePath(start.executable);
  // With no buffer the call returns the size including the final NUL, and the second call returns
  // the length without it: for "C:\a\b.exe" 11, then 10. The resize thus trims the NUL.
  DWORD size = GetFullPathNameW(executable.c_str(), 0, nullptr, nullptr);
  if (size == 0) return fail(startError(start.executable, GetLastError()));
  std::wstring full(size, L'\0');
  full.resize(GetFullPathNameW(executable.c_str(), size, full.data(), nullptr));

  Handle input = inheritableCopy(nullptr, false);
  Handle output = inheritableCopy(GetStdHandle(STD_OUTPUT_HANDLE), true);
  Handle error = inheritableCopy(GetStdHandle(STD_ERROR_HANDLE), true);
  StartOptions options;
  options.application = full;
  options.commandLine = toWide(windowsCommandLine(start.executable, start.args));
  if (!start.workingDir.empty()) options.workingDir = widePath(start.workingDir);
  options.environment = mergedEnvironment(start.environment);
  options.input = input.get();
  options.output = output.get();
  options.error = error.get();
  options.hideWindow = start.hideWindow;
  if (start.hideWindow) options.flags = CREATE_NO_WINDOW;
  PROCESS_INFORMATION info{};
  if (!createProcess(options, info)) return fail(startError(start.executable, GetLastError()));
  CloseHandle(info.hThread);
  int64_t id = info.dwProcessId;
  std::lock_guard lock(startedMutex);
  // The process handle is not closed here: the map owns it from now on. Each started id needs one
  // waitProcess call to release it.
  startedProcesses[id] = info.hProcess;
  return id;
}

// Returns -1 for an id that startProcess did not record or that was already waited for. The entry
// is removed under the lock, so only one caller gets the handle, while the wait itself runs
// unlocked and does not hold up other starts and waits.
int waitProcess(int64_t id) {
  HANDLE process = nullptr;
  {
    std::lock_guard lock(startedMutex);
    auto found = startedProcesses.find(id);
    if (found == startedProcesses.end()) return -1;
    process = found->second;
    startedProcesses.erase(found);
  }
  WaitForSingleObject(process, INFINITE);
  DWORD exitCode = 0;
  GetExitCodeProcess(process, &exitCode);
  CloseHandle(process);
  return static_cast<int>(exitCode);
}

Status makeRunnable(const std::string&) { return {}; }  // Windows keeps no run permission

std::vector<RunningProcess> listProcesses() {
  std::vector<RunningProcess> processes;
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return processes;
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    // Leaves out this process and id 0, the system's idle process.
    if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
    RunningProcess process;
    process.id = entry.th32ProcessID;
    // Some processes refuse even this limited access. They are still listed, with the id alone and
    // no executable set.
    Handle handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (handle.valid()) {
      // Sized for the longest path Windows allows; the call then replaces `length` with the
      // characters written, without the NUL.
      std::wstring path(32768, L'\0');
      DWORD length = static_cast<DWORD>(path.size());
      if (QueryFullProcessImageNameW(handle.get(), 0, path.data(), &length)) {
        path.resize(length);
        process.executable = fromWide(path);
      }
    }
    processes.push_back(std::move(process));
  }
  return processes;
}

Status killProcess(int64_t id) {
  Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id)));
  // The target ends at once with exit code 1 and gets no chance to clean up.
  if (!process.valid() || !TerminateProcess(process.get(), 1))
    return fail("kill " + std::to_string(id) + ": " + systemMessage(GetLastError()));
  return {};
}

bool waitProcessGone(int64_t id, std::chrono::milliseconds timeout) {
  Handle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id)));
  if (!process.valid()) return true;
  // A process handle becomes signalled when the process ends. A wait that runs out gives false,
  // and a zero timeout just tests the state.
  return WaitForSingleObject(process.get(), static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
}

}  // namespace dv::platform
