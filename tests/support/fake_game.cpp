// Stands in for the game: writes its arguments, working folder, open descriptors and
// environment to "game-report.txt" in its working folder, then stays running while a file
// "hold" exists there (at most 30 s).
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  // Descriptors first, before this program opens any of its own.
  std::vector<std::string> descriptors;
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(folder)) {
      std::string name = entry->d_name;
      if (name == "." || name == ".." || std::stoi(name) <= 2 || std::stoi(name) == ::dirfd(folder)) continue;
      descriptors.push_back(name);
    }
    ::closedir(folder);
  }
  char cwd[PATH_MAX] = "";
  if (!::getcwd(cwd, sizeof cwd)) return 1;
  {
    std::ofstream report("game-report.txt.tmp");
    report << "cwd=" << cwd << "\n";
    for (int i = 1; i < argc; ++i) report << "arg=" << argv[i] << "\n";
    for (const auto& fd : descriptors) report << "fd=" << fd << "\n";
    for (char** entry = environ; *entry; ++entry) report << "env=" << *entry << "\n";
  }
  ::rename("game-report.txt.tmp", "game-report.txt");
  for (int i = 0; i < 300 && ::access("hold", F_OK) == 0; ++i) ::usleep(100'000);
  return 0;
}
