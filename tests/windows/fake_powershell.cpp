// Stands in for powershell.exe, which does not run under wine. Appends one record per run to
// the file named by DV_FAKE_PS_RECORD: the show-window state it was started with, then each
// argument as the system splits the command line, fields ended by 0x1F and the run by 0x1E.
// It writes DV_FAKE_PS_STDOUT and DV_FAKE_PS_STDERR to its two streams and exits with
// DV_FAKE_PS_EXIT; when DV_FAKE_PS_WAIT_FOR names a file, it first waits (at most 20 s) until
// that file exists, as a dialog stays open until the user closes it.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::wstring variable(const wchar_t* name) {
  wchar_t buffer[32768];
  DWORD size = GetEnvironmentVariableW(name, buffer, 32768);
  return size > 0 && size < 32768 ? std::wstring(buffer, size) : std::wstring();
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

void writeAll(DWORD stream, const std::string& text) {
  DWORD written = 0;
  if (!text.empty()) WriteFile(GetStdHandle(stream), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int main() {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  std::string record = (startup.dwFlags & STARTF_USESHOWWINDOW) ? std::to_string(startup.wShowWindow) : "default";
  record += '\x1f';
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 1; i < count; ++i) record += utf8(args[i]) + '\x1f';
  record += '\x1e';

  HANDLE file = CreateFileW(variable(L"DV_FAKE_PS_RECORD").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    CloseHandle(file);
  }
  std::wstring waitFor = variable(L"DV_FAKE_PS_WAIT_FOR");
  for (int i = 0; !waitFor.empty() && i < 400 && GetFileAttributesW(waitFor.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
    Sleep(50);
  writeAll(STD_OUTPUT_HANDLE, utf8(variable(L"DV_FAKE_PS_STDOUT")));
  writeAll(STD_ERROR_HANDLE, utf8(variable(L"DV_FAKE_PS_STDERR")));
  std::wstring status = variable(L"DV_FAKE_PS_EXIT");
  return status.empty() ? 0 : _wtoi(status.c_str());
}
