// The few process-level calls the tests make, on POSIX and on Windows alike.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <process.h>
#include <stdlib.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace dv::testing {

// Sets the variable for this process and the programs it starts.
void setEnv(const char* name, const std::string& value);
void unsetEnv(const char* name);
long processId();

// A new folder from a pattern ending in "XXXXXX"; empty when none could be made.
std::string makeTempDir(std::string pattern);

// Sets the file's modification time to `ns` nanoseconds after 1970, as finely as the system
// keeps it (100 ns steps on Windows), and nothing else but the change time that any such
// change moves. False on failure.
bool setModifiedNs(const std::string& path, int64_t ns);

// Makes `path` a file that cannot be read while this object lives. Linux: a link to the
// process's memory, which opens but fails every read at offset 0. Windows: a file held open
// without sharing, so that opening it fails.
class UnreadableFile {
 public:
  explicit UnreadableFile(const std::string& path);
  ~UnreadableFile();
  UnreadableFile(const UnreadableFile&) = delete;
  UnreadableFile& operator=(const UnreadableFile&) = delete;

 private:
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#endif
};

}  // namespace dv::testing
