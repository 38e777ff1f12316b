// Cancellation and deadlines shared by every network or long operation.
// A Context is a cheap copyable handle; children are cancelled with their parent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"

namespace dv {

namespace detail {
struct ContextState;
}

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context();

  // True once cancelled or past its deadline (or its parent's).
  bool done() const;
  // "context canceled" or "context deadline exceeded" once done; nothing before.
  std::optional<Error> err() const;
  // An error result once done, success otherwise.
  Status check() const;
  std::optional<Clock::time_point> deadline() const;
  // Sleeps for the duration or until the context is done, whichever comes first.
  // Returns false when the context ended the wait. Blocks the calling thread.
  bool sleepFor(Clock::duration duration) const;

  friend std::pair<Context, CancelFunc> withCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration timeout);

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration timeout);

// Calls a cancel function when the scope ends, on every way out: a context made for one
// operation lets go of its resources as soon as the operation is over.
class CancelOnExit {
 public:
  explicit CancelOnExit(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() {
    if (cancel_) cancel_();
  }

 private:
  CancelFunc cancel_;
};

Error canceledError();
Error deadlineExceededError();

}  // namespace dv
