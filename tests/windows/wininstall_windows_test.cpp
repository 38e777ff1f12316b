// The desktop integration on Windows, under wine: hidden PowerShell runs (through a stand-in
// powershell.exe), the registry entry, the uninstall as the registry's command line runs it,
// and a running launcher replacing itself.
#include <winsock2.h>  // before windows.h, and windows.h before the other system headers
#include <windows.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/system.h"
#include "platform/wide_text.h"
#include "support/temp_dir.h"
#include "updater/owned_files.h"
#include "wininstall/hidden_run.h"
#include "wininstall/windows_texts.h"
#include "wininstall/wininstall.h"

namespace dv::wininstall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::windows::fromWide;
using platform::windows::toWide;

constexpr const wchar_t* kEntryKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\DVVarer";
constexpr const wchar_t* kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The folder of this test program; the helper programs are built beside it.
std::string programFolder() {
  wchar_t buffer[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return fromWide(fs::path(std::wstring(buffer, length)).parent_path().wstring());
}

std::string helper(const std::string& name) { return programFolder() + "\\" + name; }

fs::path localPath(const std::string& path) { return fs::path(toWide(path)); }

void setVariable(const wchar_t* name, const std::string& value) {
  SetEnvironmentVariableW(name, toWide(value).c_str());
}

void writeFile(const std::string& path, std::string_view content) {
  fs::create_directories(localPath(path).parent_path());
  std::ofstream(localPath(path), std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream in(localPath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A process started from a whole command line, as the shell starts a registry command.
struct Started {
  PROCESS_INFORMATION info{};
  bool ok = false;
  DWORD startError = 0;
  explicit Started(const std::string& commandLine) {
    // A program file written a moment ago can still be held for a moment (a scanner, the
    // system's own cache) and refuse to start: asked again briefly, then the reason is kept.
    for (int attempt = 0; attempt < 10 && !ok; ++attempt) {
      if (attempt > 0) Sleep(100);
      std::wstring line = toWide(commandLine);
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info);
      startError = ok ? 0 : GetLastError();
      if (startError != ERROR_SHARING_VIOLATION && startError != ERROR_ACCESS_DENIED) break;
    }
    EXPECT_TRUE(ok) << "CreateProcess failed with " << startError << ": " << commandLine;
  }
  ~Started() {
    if (!ok) return;
    if (WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info.hProcess, 1);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  // The exit status, or -1 when it is still running after `timeout`.
  int wait(std::chrono::milliseconds timeout) {
    if (WaitForSingleObject(info.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    return static_cast<int>(code);
  }
};

// One run of the stand-in powershell.exe: its show-window state and its arguments.
struct PowerShellRun {
  std::string show;
  std::vector<std::string> args;
};

// A private PATH that starts with the stand-in powershell.exe, and its record.
struct PowerShellFixture : ::testing::Test {
  testing::TempDir temp;
  std::string savedPath;
  std::string record;

  void SetUp() override {
    savedPath = platform::getEnv("PATH");
    std::string bin = temp.path() + "\\bin";
    fs::create_directories(localPath(bin));
    fs::copy_file(localPath(helper("dv_test_fake_powershell.exe")), localPath(bin + "\\powershell.exe"));
    setVariable(L"PATH", bin + ";" + savedPath);
    record = temp.path() + "\\powershell-runs.txt";
    setVariable(L"DV_FAKE_PS_RECORD", record);
    answer("", "", 0);
  }
  void TearDown() override {
    setVariable(L"PATH", savedPath);
    for (auto name : {L"DV_FAKE_PS_RECORD", L"DV_FAKE_PS_STDOUT", L"DV_FAKE_PS_STDERR", L"DV_FAKE_PS_EXIT"})
      SetEnvironmentVariableW(name, nullptr);
  }

  // What the stand-in writes and how it exits on its next runs.
  void answer(const std::string& out, const std::string& err, int status) {
    setVariable(L"DV_FAKE_PS_STDOUT", out);
    setVariable(L"DV_FAKE_PS_STDERR", err);
    setVariable(L"DV_FAKE_PS_EXIT", std::to_string(status));
  }

  std::vector<PowerShellRun> runs() {
    std::vector<PowerShellRun> runs;
    std::string text = readFile(record);
    size_t start = 0;
    for (size_t end; (end = text.find('\x1e', start)) != std::string::npos; start = end + 1) {
      std::vector<std::string> fields;
      std::string_view run(text.data() + start, end - start);
      for (size_t at = 0, next; (next = run.find('\x1f', at)) != std::string_view::npos; at = next + 1)
        fields.emplace_back(run.substr(at, next - at));
      PowerShellRun parsed;
      if (!fields.empty()) parsed.show = fields.front();
      parsed.args.assign(fields.begin() + (fields.empty() ? 0 : 1), fields.end());
      runs.push_back(std::move(parsed));
    }
    return runs;
  }
};

std::vector<std::string> powerShellArgs(const std::string& script) {
  return {"-NoProfile", "-NonInteractive", "-STA", "-WindowStyle", "Hidden", "-Command", script};
}

TEST_F(PowerShellFixture, RunsHiddenWithTheScriptAsOneArgumentAndCollectsTheOutput) {
  struct Case {
    std::string script, out, err;
    int status;
    std::string output, error;
  } cases[] = {
      {"Write-Output 'Привет'", "  Привет \r\n\t", "", 0, "Привет", ""},
      // Quotes, backslashes before quotes and at the end survive the command line.
      {R"(& "C:\Program Files\x.exe" 'a\"b' C:\dir\)", "ok", "", 0, "ok", ""},
      {"", "", "", 0, "", ""},
      // Errors come back in the same output, after what was written before them.
      {"Write-Error x", "out\r\n", "err\r\n", 0, "out\r\nerr", ""},
      {"exit 3", " partial\r\n", "boom\r\n", 3, "partial\r\nboom", "exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    answer(c.out, c.err, c.status);
    size_t before = runs().size();
    auto run = runHiddenPS(c.script);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.status ? std::string() : run.status.error().message(), c.error);
    auto recorded = runs();
    ASSERT_EQ(recorded.size(), before + 1);
    EXPECT_EQ(recorded.back().show, std::to_string(SW_HIDE));
    EXPECT_EQ(recorded.back().args, powerShellArgs(c.script));
  }
}

TEST_F(PowerShellFixture, OnlyThePathIsSearched) {
  // The system folder holds wine's own powershell.exe; with no PATH entry holding one, the
  // run fails rather than falling back to it.
  std::string empty = temp.path() + "\\empty";
  fs::create_directories(localPath(empty));
  setVariable(L"PATH", empty);
  auto run = runHiddenPS("Write-Output x");
  ASSERT_FALSE(run.status);
  EXPECT_NE(run.status.error().message().find("powershell.exe"), std::string::npos);
  EXPECT_TRUE(runs().empty());
}

TEST_F(PowerShellFixture, ShortcutsRunTheirScript) {
  const std::string dir = R"(D:\Jim's Игры\DV Varer)";
  const std::string exe = R"(C:\Users\Jim\AppData\Local\DV\dvlauncher.exe)";
  EXPECT_TRUE(CreateShortcuts(dir, exe, false, false));
  EXPECT_TRUE(runs().empty());  // nothing to make: PowerShell is not started

  ASSERT_TRUE(CreateShortcuts(dir, exe, true, true));
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs().back().args, powerShellArgs(shortcutScript(dir, exe, true, true)));

  answer("", "New-Object : failed", 1);
  auto made = CreateShortcuts(dir, exe, false, true);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "exit status 1");
}

TEST_F(PowerShellFixture, FolderDialogAnswer) {
  struct Case {
    std::string out, err;
    int status;
    std::string folder;
    bool chosen;
  } cases[] = {
      {"D:\\Игры\\DV Varer\r\n", "", 0, "D:\\Игры\\DV Varer", true},
      {"", "", 0, "", false},                                         // cancelled
      {"D:\\Games", "", 1, "", false},                                // the run failed
      {"D:\\Games\r\n", "Add-Type : cannot load\r\n", 0, "", false},  // error text mixed in
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + c.err);
    answer(c.out, c.err, c.status);
    EXPECT_EQ(PickFolderDialog(R"(C:\Games)"), std::make_pair(c.folder, c.chosen));
    EXPECT_EQ(runs().back().args, powerShellArgs(folderDialogScript(R"(C:\Games)")));
  }
}

TEST_F(PowerShellFixture, ExplorerIsStartedFromTheWindowsFolderOnly) {
  // A program named explorer.exe in the current folder, which a search would find first.
  const std::string current = temp.path() + "\\current";
  fs::create_directories(localPath(current));
  fs::copy_file(localPath(helper("dv_test_sleeper.exe")), localPath(current + "\\explorer.exe"));
  const std::string windows = temp.path() + "\\Windows";
  fs::create_directories(localPath(windows));
  fs::copy_file(localPath(helper("dv_test_fake_powershell.exe")), localPath(windows + "\\explorer.exe"));
  const std::string savedRoot = platform::getEnv("SystemRoot");
  wchar_t savedCurrent[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, savedCurrent);
  SetCurrentDirectoryW(toWide(current).c_str());
  setVariable(L"SystemRoot", windows);

  const std::string folder = temp.path() + "\\Мои игры\\DV Varer";
  OpenExplorerFolder(folder);
  bool started = waitFor([&] { return !runs().empty(); }, 10s);
  setVariable(L"SystemRoot", savedRoot);
  SetCurrentDirectoryW(savedCurrent);

  EXPECT_TRUE(fs::is_directory(localPath(folder)));
  ASSERT_TRUE(started) << "explorer.exe of the Windows folder was not started";
  EXPECT_EQ(runs().back().args, std::vector<std::string>{folder});
}

// The registry entry, read back with the system's own calls.
struct RegistryValue {
  DWORD type = 0;
  std::vector<BYTE> data;
  bool present = false;
};

RegistryValue readValue(const std::string& name) {
  RegistryValue value;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kEntryKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return value;
  DWORD size = 0;
  std::wstring wideName = toWide(name);
  if (RegQueryValueExW(key, wideName.c_str(), nullptr, &value.type, nullptr, &size) == ERROR_SUCCESS) {
    value.data.resize(size);
    value.present =
        RegQueryValueExW(key, wideName.c_str(), nullptr, &value.type, value.data.data(), &size) == ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return value;
}

bool entryExists() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kEntryKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// REG_SZ as stored: UTF-16LE with its terminating NUL counted.
std::vector<BYTE> sz(const std::string& text) {
  std::wstring wide = toWide(text);
  const BYTE* bytes = reinterpret_cast<const BYTE*>(wide.c_str());
  return std::vector<BYTE>(bytes, bytes + (wide.size() + 1) * sizeof(wchar_t));
}

std::vector<BYTE> dword(uint32_t value) {
  return {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
}

struct Registry : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(UnregisterUninstaller()); }
  void TearDown() override { (void)UnregisterUninstaller(); }
};

TEST_F(Registry, EntryValuesTypesAndLifetime) {
  const std::string dir = R"(D:\Мои игры\DV Varer)";
  const std::string exe = R"(C:\Users\Jim\AppData\Local\DV Rodu\dvlauncher.exe)";
  ASSERT_TRUE(RegisterUninstaller(dir, exe, "1.4.0", 2048));
  const std::string command = R"("C:\Users\Jim\AppData\Local\DV Rodu\dvlauncher.exe" --uninstall --install-dir )"
                              R"("D:\Мои игры\DV Varer")";
  struct Case {
    std::string name;
    DWORD type;
    std::vector<BYTE> data;
  } cases[] = {
      {"DisplayName", REG_SZ, sz("DV Varer")},
      {"DisplayVersion", REG_SZ, sz("1.4.0")},
      {"Publisher", REG_SZ, sz("Drevanta Games")},
      {"DisplayIcon", REG_SZ, sz(exe + ",0")},
      {"InstallLocation", REG_SZ, sz(dir)},
      {"UninstallString", REG_SZ, sz(command)},
      {"QuietUninstallString", REG_SZ, sz(command + " --quiet")},
      {"NoModify", REG_DWORD, dword(1)},
      {"NoRepair", REG_DWORD, dword(1)},
      {"EstimatedSize", REG_DWORD, dword(2048)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = readValue(c.name);
    ASSERT_TRUE(value.present);
    EXPECT_EQ(value.type, c.type);
    EXPECT_EQ(value.data, c.data);
  }

  // Again with size 0: the same key is rewritten and the earlier size stays.
  ASSERT_TRUE(RegisterUninstaller(dir, exe, "1.5.0", 0));
  EXPECT_EQ(readValue("DisplayVersion").data, sz("1.5.0"));
  EXPECT_EQ(readValue("EstimatedSize").data, dword(2048));

  ASSERT_TRUE(UnregisterUninstaller());
  EXPECT_FALSE(entryExists());
  EXPECT_TRUE(UnregisterUninstaller());  // already gone is no error
}

TEST_F(Registry, AValueThatCannotBeWrittenLeavesTheOthers) {
  // A NUL cannot be written into REG_SZ text: the three values holding the folder are left out.
  ASSERT_TRUE(RegisterUninstaller(std::string("D:\\Games\0x", 10), R"(C:\dv\dvlauncher.exe)", "1.0", 1));
  for (const char* name : {"InstallLocation", "UninstallString", "QuietUninstallString"})
    EXPECT_FALSE(readValue(name).present) << name;
  for (const char* name :
       {"DisplayName", "DisplayVersion", "Publisher", "DisplayIcon", "NoModify", "NoRepair", "EstimatedSize"})
    EXPECT_TRUE(readValue(name).present) << name;
}

TEST_F(Registry, AKeyThatCannotBeCreated) {
  // A lasting key cannot live under a volatile one: the parent is made volatile for the test.
  LSTATUS removed = RegDeleteKeyW(HKEY_CURRENT_USER, kUninstallKey);
  if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND) GTEST_SKIP() << "the parent key holds other entries";
  HKEY parent = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &parent, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(parent);
  auto registered = RegisterUninstaller(R"(D:\Games\DV Varer)", R"(C:\dv\dvlauncher.exe)", "1.0", 1);
  RegDeleteKeyW(HKEY_CURRENT_USER, kUninstallKey);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().message(),
            "RegCreateKeyExW failed code=" + std::to_string(ERROR_CHILD_MUST_BE_VOLATILE));
  EXPECT_FALSE(entryExists());
}

// Uninstall against the real launcher: an install folder with every listed name and more, a
// running stand-in game, and the entry registered for the headless launcher.
struct UninstallFixture : PowerShellFixture {
  std::vector<std::unique_ptr<Started>> games;

  void TearDown() override {
    games.clear();
    (void)UnregisterUninstaller();
    PowerShellFixture::TearDown();
  }

  void fillInstallFolder(const std::string& dir) {
    fs::create_directories(localPath(dir));
    fs::copy_file(localPath(helper("dv_test_sleeper.exe")), localPath(dir + "\\DV Varer.exe"));
    for (const char* name : {"assets.pak", ".dv_installed.json", "launcher.log", "config.json", "profile.json"})
      writeFile(dir + "\\" + name, name);
    writeFile(dir + "\\.dv_staging\\assets.pak.dvpart", "part");
    writeFile(dir + "\\cache\\shaders\\a.bin", "cache");
    writeFile(dir + "\\screenshots\\shot.png", "png");
  }
  Started& startGame(const std::string& dir) {
    games.push_back(std::make_unique<Started>("\"" + dir + "\\DV Varer.exe\""));
    return *games.back();
  }
  bool present(const std::string& dir, const std::string& name) { return fs::exists(localPath(dir + "\\" + name)); }
};

// The names of the folder's entries as they are removed, in order, watched by the system.
class RemovalWatch {
 public:
  explicit RemovalWatch(const std::string& dir) {
    folder_ =
        CreateFileW(toWide(dir).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    arm();
  }
  ~RemovalWatch() {
    CancelIoEx(folder_, &overlapped_);
    DWORD ignored = 0;
    GetOverlappedResult(folder_, &overlapped_, &ignored, TRUE);
    CloseHandle(event_);
    CloseHandle(folder_);
  }
  // Collects what was reported until nothing more comes for a moment.
  std::vector<std::string> removed() {
    while (WaitForSingleObject(event_, 500) == WAIT_OBJECT_0) {
      DWORD size = 0;
      if (!GetOverlappedResult(folder_, &overlapped_, &size, FALSE)) break;
      for (size_t at = 0; size > 0;) {
        auto* info = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(buffer_ + at);
        if (info->Action == FILE_ACTION_REMOVED)
          names_.push_back(fromWide(std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t))));
        if (info->NextEntryOffset == 0) break;
        at += info->NextEntryOffset;
      }
      arm();
    }
    return names_;
  }

 private:
  void arm() {
    ResetEvent(event_);
    overlapped_ = {};
    overlapped_.hEvent = event_;
    ReadDirectoryChangesW(folder_, buffer_, sizeof buffer_, FALSE,
                          FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME, nullptr, &overlapped_, nullptr);
  }
  HANDLE folder_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
  OVERLAPPED overlapped_{};
  alignas(DWORD) BYTE buffer_[16384];
  std::vector<std::string> names_;
};

TEST_F(UninstallFixture, QuietUninstallAsTheRegistryRunsIt) {
  // The folder as the entry names it: blanks, Cyrillic letters, and a trailing backslash. The
  // last launcher's manifest has no code page, as Windows 10 before 1903 reads every manifest:
  // the C runtime's arguments are not UTF-8 there.
  struct Case {
    std::string folder;
    std::string suffix;
    std::string launcher;
  } cases[] = {
      {"DV Varer", "", "dvlauncher_headless.exe"},
      {"Мои игры\\DV Varer с пробелами", "", "dvlauncher_headless.exe"},
      {"Games\\DV Varer", "\\", "dvlauncher_headless.exe"},
      {"Старые игры\\DV Varer", "", "dvlauncher_headless_legacy_codepage.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + c.suffix + " " + c.launcher);
    const std::string dir = temp.path() + "\\" + c.folder;
    fillInstallFolder(dir);
    Started& game = startGame(dir);
    ASSERT_TRUE(game.ok);
    // The same game installed in another folder (a beta, say) and running.
    const std::string otherDir = temp.path() + "\\Бета\\" + c.folder;
    fillInstallFolder(otherDir);
    Started& otherGame = startGame(otherDir);
    ASSERT_TRUE(otherGame.ok);
    ASSERT_TRUE(RegisterUninstaller(dir + c.suffix, helper(c.launcher), "1.0.0", 10));
    auto quiet = readValue("QuietUninstallString");
    ASSERT_TRUE(quiet.present);
    std::string command = fromWide(reinterpret_cast<const wchar_t*>(quiet.data.data()));

    RemovalWatch watch(dir);
    Started uninstall(command);
    ASSERT_TRUE(uninstall.ok) << command;
    ASSERT_EQ(uninstall.wait(60s), 0);

    EXPECT_NE(game.wait(0ms), -1) << "the running game is ended";
    EXPECT_EQ(otherGame.wait(0ms), -1) << "the copy in another folder is ended too";
    EXPECT_TRUE(present(otherDir, "DV Varer.exe"));
    EXPECT_EQ(watch.removed(), (std::vector<std::string>{"DV Varer.exe", "assets.pak", ".dv_installed.json",
                                                         ".dv_staging", "cache", "launcher.log"}));
    for (const char* name : {"config.json", "profile.json", "screenshots\\shot.png"})
      EXPECT_TRUE(present(dir, name)) << name;
    EXPECT_FALSE(entryExists());
    auto recorded = runs();
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.back().args, powerShellArgs(removeShortcutsScript()));
  }
}

TEST_F(UninstallFixture, WithoutTheProfileOnlyTheListedNamesGoAndThenTheFolder) {
  const std::string dir = temp.path() + "\\Игры\\DV Varer";
  fillInstallFolder(dir);
  fs::remove_all(localPath(dir + "\\screenshots"));
  ASSERT_TRUE(RegisterUninstaller(dir, helper("dvlauncher_headless.exe"), "1.0.0", 10));
  ASSERT_TRUE(UninstallGame(dir, false));
  EXPECT_FALSE(fs::exists(localPath(dir)));
  EXPECT_TRUE(fs::exists(localPath(temp.path() + "\\Игры")));
  EXPECT_FALSE(entryExists());
  // Again, and with no folder at all: nothing left to remove is no failure.
  EXPECT_TRUE(UninstallGame(dir, false));
  EXPECT_TRUE(UninstallGame("", false));
  EXPECT_EQ(runs().size(), 3u);  // the shortcuts go every time
}

// A file of the release that another program holds open cannot be deleted on Windows: the
// uninstall says which one and why, removes the rest, and a second uninstall after the program
// lets go finishes, folders and all.
TEST_F(UninstallFixture, AFileHeldOpenIsNamedAndASecondUninstallFinishes) {
  const std::string dir = temp.path() + "\\Игры\\DV Varer";
  fillInstallFolder(dir);
  fs::remove_all(localPath(dir + "\\screenshots"));
  updater::ReleaseManifest release;
  for (const char* path : {"DV Varer.exe", "data/maps/held.pak", "data/free.pak"})
    release.Files.push_back({.Path = path});
  writeFile(dir + "\\data\\maps\\held.pak", "held");
  writeFile(dir + "\\data\\free.pak", "free");
  ASSERT_TRUE(updater::recordOwnedFiles(dir, release));
  ASSERT_TRUE(RegisterUninstaller(dir, helper("dvlauncher_headless.exe"), "1.0.0", 10));
  // Opened as programs usually open files: others may read and write, not delete.
  HANDLE held = CreateFileW(toWide(dir + "\\data\\maps\\held.pak").c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  auto first = UninstallGame(dir, false);
  CloseHandle(held);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            "DV Varer удалена не полностью. Остались: data/maps/held.pak (файл открыт другой программой). Закройте "
            "игру и программы, которые могут использовать эти файлы, и повторите удаление.");
  EXPECT_TRUE(present(dir, "data\\maps\\held.pak"));
  EXPECT_FALSE(present(dir, "data\\free.pak"));
  EXPECT_FALSE(present(dir, "DV Varer.exe"));
  EXPECT_FALSE(entryExists());

  EXPECT_TRUE(UninstallGame(dir, false));
  EXPECT_FALSE(fs::exists(localPath(dir)));
}

TEST(DefaultFolder, LocalAppDataThenDriveC) {
  // Wine maps no drive D: here; the "D:\Games" candidate needs a machine that has one.
  if (GetDriveTypeW(L"D:\\") != DRIVE_NO_ROOT_DIR) GTEST_SKIP() << "drive D: exists";
  const std::string savedLocal = platform::getEnv("LOCALAPPDATA");
  struct Case {
    std::string localAppData, expected;
  } cases[] = {
      {R"(C:\Users\Jim\AppData\Local)", R"(C:\Users\Jim\AppData\Local\Drevanta\DV Varer)"},
      {R"(C:\Users\Иван\AppData\Local\)", R"(C:\Users\Иван\AppData\Local\Drevanta\DV Varer)"},
      {"", R"(C:\Games\DV Varer)"},
  };
  for (const auto& c : cases) {
    SetEnvironmentVariableW(L"LOCALAPPDATA", c.localAppData.empty() ? nullptr : toWide(c.localAppData).c_str());
    EXPECT_EQ(DefaultInstallDir(), c.expected) << c.localAppData;
  }
  setVariable(L"LOCALAPPDATA", savedLocal);
}

// A running launcher replaces itself with a newer build served over HTTP, restarts it with
// "--cleanup-old", and the previous executable is gone afterwards.
struct SelfUpdateOnWindows : ::testing::Test {
  testing::TempDir temp;
  httplib::Server server;
  std::thread serving;
  int port = 0;
  std::string newBuild;

  void SetUp() override {
    newBuild = readFile(helper("dv_test_self_updating_2.exe"));
    ASSERT_FALSE(newBuild.empty());
    server.Get("/DV Raro Daruri.exe", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(newBuild, "application/octet-stream");
    });
    port = server.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { server.listen_after_bind(); });
  }
  void TearDown() override {
    server.stop();
    serving.join();
  }
};

TEST_F(SelfUpdateOnWindows, ReplacesTheRunningExecutableAndCleansUp) {
  const std::string folder = temp.path() + "\\Лаунчер";
  const std::string exe = folder + "\\dvlauncher.exe";
  fs::create_directories(localPath(folder));
  fs::copy_file(localPath(helper("dv_test_self_updating_1.exe")), localPath(exe));
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const std::string ran = folder + "\\ran.txt";

  // A wrong digest: the running launcher stays, and no download is left behind.
  {
    Started update("\"" + exe + "\" --update " + origin + " " + std::string(64, '0') + " " +
                   std::to_string(newBuild.size()));
    ASSERT_EQ(update.wait(30s), 1) << readFile(ran);
  }
  EXPECT_EQ(readFile(exe), readFile(helper("dv_test_self_updating_1.exe")));
  EXPECT_FALSE(fs::exists(localPath(exe + ".new")));

  const std::string digest = platform::sha256Hex(newBuild);
  Started update("\"" + exe + "\" --update " + origin + " " + digest + " " + std::to_string(newBuild.size()));
  ASSERT_EQ(update.wait(30s), 0) << readFile(ran);
  const std::string cleaned = "build 2 --cleanup-old: cleaned\n";
  ASSERT_TRUE(waitFor([&] { return readFile(ran).ends_with(cleaned); }, 20s)) << readFile(ran);
  EXPECT_EQ(readFile(ran), "build 1 --update " + origin + " " + std::string(64, '0') + " " +
                               std::to_string(newBuild.size()) +
                               ": несовпадение SHA-256 при самообновлении лаунчера\n" + "build 1 --update " + origin +
                               " " + digest + " " + std::to_string(newBuild.size()) + ": ok\n" + cleaned);
  EXPECT_EQ(readFile(exe), newBuild);
  EXPECT_FALSE(fs::exists(localPath(exe + ".old")));
  EXPECT_FALSE(fs::exists(localPath(exe + ".new")));
}

}  // namespace
}  // namespace dv::wininstall
