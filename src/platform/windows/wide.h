// The UTF-16 boundary of the Windows layer: text conversion (wide_text.h), long-path forms and
// the system's error texts. Only src/platform/windows includes this.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/wide_text.h"

namespace dv::platform::windows {

// The system's text for an error code, without the trailing line break.
std::string systemMessage(DWORD code);
// "<operation> <path>: <system text>", the shape of the POSIX layer's file errors.
Error systemError(std::string_view operation, std::string_view path, DWORD code = GetLastError());

// Closes a kernel handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset() {
    if (valid()) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace dv::platform::windows
