#include "core/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace dv {

std::string formatLogLine(std::string_view message) {
  // The formatting library picks the system's thread-safe local-time call, so that core, below
  // the platform seam, makes no system call of its own.
  const std::tm tm = fmt::localtime(std::time(nullptr));
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, message);
}

void logLine(std::string_view message) {
  static std::mutex mutex;
  std::string line = formatLogLine(message);
  line.push_back('\n');
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void fatal(std::string_view message) {
  logLine(message);
  std::exit(1);
}

}  // namespace dv
