/*
 * Cancellation runs down a tree of shared states. A state made from a live parent state is listed
 * there by weak reference, so a cancel reaches the children and never the parent. No timer thread
 * exists: a passed deadline is noticed when somebody polls, and is then recorded like a cancel.
 * The first error stays, and the finished flag lets poll answer without the lock.
 */
#include "core/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace dv {

namespace detail {
struct ContextState {
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<bool> finished{false};
  std::optional<Error> error;
  Clock::time_point deadline = Clock::time_point::max();
  std::vector<std::weak_ptr<ContextState>> children;

  // Only the first call records its reason, so a cancel after a passed deadline does not replace
  // the deadline error.
  void cancel(const Error& why) {
    std::vector<std::shared_ptr<ContextState>> toCancel;
    {
      std::lock_guard lock(mutex);
      if (error) return;
      error = why;
      finished.store(true, std::memory_order_release);
      // Strong references are taken under the lock, but the children are canceled after its
      // release, so a parent's mutex is not held while a child's is taken.
      for (auto& weak : children)
        if (auto child = weak.lock()) toCancel.push_back(std::move(child));
      children.clear();
    }
    wake.notify_all();
    for (auto& child : toCancel) child->cancel(why);
  }

  // Marks the state as past its deadline if the time has come.
  bool poll() {
    if (finished.load(std::memory_order_acquire)) return true;
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) {
      // cancel locks the mutex, which is not recursive, so poll must be called without holding it.
      cancel(deadlineExceededError());
      return true;
    }
    return false;
  }
};
}  // namespace detail

Error canceledError() { return Error("context canceled", ErrorCode::Canceled); }
Error deadlineExceededError() { return Error("context deadline exceeded", ErrorCode::DeadlineExceeded); }

Context::Context() = default;

bool Context::done() const { return state_ && state_->poll(); }

std::optional<Error> Context::err() const {
  if (!done()) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->error;
}

Status Context::check() const {
  if (auto error = err()) return fail(*error);
  return {};
}

std::optional<Clock::time_point> Context::deadline() const {
  if (!state_ || state_->deadline == Clock::time_point::max()) return std::nullopt;
  return state_->deadline;
}

bool Context::sleepFor(Clock::duration duration) const {
  auto until = Clock::now() + duration;
  if (!state_) {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    never.wait_until(lock, until, [] { return false; });
    return true;
  }
  if (state_->poll()) return false;
  {
    std::unique_lock lock(state_->mutex);
    // Nobody signals a passed deadline, so the wait is cut there and the poll below records it.
    auto limit = std::min(until, state_->deadline);
    state_->wake.wait_until(lock, limit, [&] { return state_->error.has_value(); });
  }
  if (state_->poll()) return false;
  return Clock::now() >= until;
}

static std::shared_ptr<detail::ContextState> makeChild(const std::shared_ptr<detail::ContextState>& parentState,
                                                       Clock::time_point deadline) {
  auto child = std::make_shared<detail::ContextState>();
  child->deadline = deadline;
  if (parentState) {
    child->deadline = std::min(deadline, parentState->deadline);
    std::optional<Error> parentError;
    {
      // Under this lock either the error is already set and is handed on below, or the child is
      // listed before cancel collects the list.
      std::lock_guard lock(parentState->mutex);
      if (parentState->error)
        parentError = parentState->error;
      else {
        // Children that already ended are dropped here so a long-lived parent stays small.
        std::erase_if(parentState->children, [](const auto& weak) { return weak.expired(); });
        parentState->children.push_back(child);
      }
    }
    if (parentError) child->cancel(*parentError);
  }
  return child;
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  auto child = makeChild(parent.state_, Clock::time_point::max());
  // Held weakly, so the cancel function does not keep the state alive.
  std::weak_ptr<detail::ContextState> weak = child;
  return {Context(child), [weak] {
            if (auto state = weak.lock()) state->cancel(canceledError());
          }};
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration timeout) {
  auto child = makeChild(parent.state_, Clock::now() + timeout);
  std::weak_ptr<detail::ContextState> weak = child;
  return {Context(child), [weak] {
            if (auto state = weak.lock()) state->cancel(canceledError());
          }};
}

}  // namespace dv
