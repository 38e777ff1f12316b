// Stands in for the game: writes its arguments, working folder, inherited descriptors (on
// Windows: whether the handle named by DV_TEST_PROBE_HANDLE reached it) and environment to
// "game-report.txt" in its working folder, then stays running while a file "hold" exists there
// (at most 30 s). Ends with the status named by DV_TEST_EXIT_CODE, else 0.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {
std::vector<std::string> inheritedDescriptors() {
  std::vector<std::string> descriptors;
#ifdef _WIN32
  // Windows has no list of one's own handles: probe the one the test made inheritable.
  if (const char* probe = std::getenv("DV_TEST_PROBE_HANDLE")) {
    DWORD flags = 0;
    auto handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(probe, nullptr, 10)));
    if (GetHandleInformation(handle, &flags)) descriptors.push_back(probe);
  }
#else
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(folder)) {
      std::string name = entry->d_name;
      if (name == "." || name == ".." || std::stoi(name) <= 2 || std::stoi(name) == ::dirfd(folder)) continue;
      descriptors.push_back(name);
    }
    ::closedir(folder);
  }
#endif
  return descriptors;
}
}  // namespace

int main(int argc, char** argv) {
  // Descriptors first, before this program opens any of its own.
  std::vector<std::string> descriptors = inheritedDescriptors();
  std::error_code error;
  std::string cwd = std::filesystem::current_path(error).string();
  if (error) return 1;
  {
    std::ofstream report("game-report.txt.tmp", std::ios::binary);
    report << "cwd=" << cwd << "\n";
    for (int i = 1; i < argc; ++i) report << "arg=" << argv[i] << "\n";
    for (const auto& fd : descriptors) report << "fd=" << fd << "\n";
    for (char** entry = environ; *entry; ++entry) report << "env=" << *entry << "\n";
  }
  std::filesystem::rename("game-report.txt.tmp", "game-report.txt", error);
  for (int i = 0; i < 300 && std::filesystem::exists("hold"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const char* exitCode = std::getenv("DV_TEST_EXIT_CODE");
  return exitCode ? std::atoi(exitCode) : 0;
}
