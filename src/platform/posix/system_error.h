// The error of a failed system call on a file, worded as the other systems' file errors are.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dv::platform::posix {

// "<operation> <path>: <the system's reason for `code`>".
inline Error systemError(std::string_view operation, const std::string& path, int code) {
  return Error(std::string(operation) + " " + path + ": " + std::strerror(code));
}

}  // namespace dv::platform::posix
