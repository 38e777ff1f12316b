// The error of a failed system call on a file, worded as the other systems' file errors are.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dv::platform::posix {

// "<operation> <path>: <the system's reason for `code`>".
// Its kind is Disk: the calls it words are file calls.
inline Error systemError(std::string_view operation, const std::string& path, int code) {
  return Error(std::string(operation) + " " + path + ": " + std::strerror(code), ErrorCode::Disk);
}

}  // namespace dv::platform::posix
