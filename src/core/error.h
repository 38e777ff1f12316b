// Error values and results. An error carries the exact user-facing text and remembers
// whether it is, or wraps, a context cancellation or deadline so retry loops can tell.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace dv {

enum class ErrorCode { Other, Canceled, DeadlineExceeded };

class Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::Other) : message_(std::move(message)), code_(code) {}
  // A message that wraps a cause: the text is already formatted with the cause's text,
  // the cause's kind is kept so callers can still ask whether it was a cancellation.
  Error(std::string message, const Error& cause) : message_(std::move(message)), code_(cause.code_) {}

  const std::string& message() const noexcept { return message_; }
  ErrorCode code() const noexcept { return code_; }
  bool isCanceled() const noexcept { return code_ == ErrorCode::Canceled; }
  bool isDeadlineExceeded() const noexcept { return code_ == ErrorCode::DeadlineExceeded; }
  bool isContextError() const noexcept { return code_ != ErrorCode::Other; }
  bool operator==(std::string_view text) const noexcept { return message_ == text; }

 private:
  std::string message_;
  ErrorCode code_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
// "<prefix>: <cause>" keeping the cause's kind.
inline std::unexpected<Error> wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return std::unexpected<Error>(Error(std::move(text), cause));
}

}  // namespace dv
