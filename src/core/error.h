// Error values and results. An error carries the exact user-facing text and its kind, so that a
// caller decides what to do next (retry, ask for sign-in, stop) by the kind, never by the text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace dv {

// What kind of failure an error is, by what its callers do about it. A wrapping error keeps the
// kind of its cause.
enum class ErrorCode {
  Other,
  Canceled,          // the context was canceled
  DeadlineExceeded,  // the context's deadline passed
  AuthRequired,      // the update server demands sign-in (its text is "AUTH_REQUIRED")
  NotFound,          // the server has no such file or route (HTTP 404)
  ServerRefused,     // the server answered with a status other than the one asked for
  Disk,              // the local disk refused a read or a write
  Undecodable,       // a document did not decode; the text ends with the decoder's own words
};

class Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::Other) : message_(std::move(message)), code_(code) {}
  // A message that wraps a cause: the text is already formatted and ends with the cause's text.
  // The cause's kind is kept so callers can still tell what it was.
  Error(std::string message, const Error& cause)
      : message_(std::move(message)), code_(cause.code_), decoderWords_(cause.decoderWords_) {}

  // The JSON decoder's failure: its words are for a developer, not for the player.
  static Error undecodable(std::string decoderText) {
    Error error(std::move(decoderText), ErrorCode::Undecodable);
    error.decoderWords_ = error.message_.size();
    return error;
  }

  const std::string& message() const noexcept { return message_; }
  ErrorCode code() const noexcept { return code_; }
  bool is(ErrorCode code) const noexcept { return code_ == code; }
  bool isCanceled() const noexcept { return code_ == ErrorCode::Canceled; }
  bool isDeadlineExceeded() const noexcept { return code_ == ErrorCode::DeadlineExceeded; }
  bool isContextError() const noexcept { return isCanceled() || isDeadlineExceeded(); }
  // How many characters at the end of the message are the decoder's own words (0: none).
  size_t decoderWords() const noexcept { return decoderWords_; }

 private:
  std::string message_;
  ErrorCode code_;
  size_t decoderWords_ = 0;
};

// A value or the error that kept it from being made. Ignoring one drops a failure unseen, so
// the compiler warns about every result left unread.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, ErrorCode code) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
// "<prefix>: <cause>" keeping the cause's kind.
inline std::unexpected<Error> wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return std::unexpected<Error>(Error(std::move(text), cause));
}

// The text the update server's sign-in demand carries.
inline constexpr std::string_view kAuthRequiredText = "AUTH_REQUIRED";
inline std::unexpected<Error> authRequired() { return fail(std::string(kAuthRequiredText), ErrorCode::AuthRequired); }

}  // namespace dv
