// The command line: nine options in the standard flag syntax ("-name", "--name", "-name=value",
// "-name value"); parsing stops at the first argument that is not an option.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dv::launcher {

struct Options {
  bool cleanupOld = false;
  bool uninstall = false;
  bool quiet = false;
  std::string installDir;
  std::string server;     // accepted, ignored
  std::string pubKey;     // accepted, ignored
  bool noWindow = false;  // accepted, ignored
  int64_t port = 0;
  bool debug = false;  // accepted, ignored
};

struct ParsedOptions {
  Options options;
  // -1: go on; 0: help was asked for; 2: the command line is wrong.
  int exitCode = -1;
  // What to print on standard error before exiting (error line and usage listing).
  std::string message;
};

ParsedOptions parseOptions(std::string_view programName, std::span<const std::string> args);
std::string usageText(std::string_view programName);

}  // namespace dv::launcher
