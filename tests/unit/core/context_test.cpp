/*
 * Checks how the end of a context reaches its children and its sleeps. Contexts are ended by a
 * cancel call, by a deadline or from a second thread, and the tests then read done, err and the
 * result of sleepFor.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace dv {
namespace {

TEST(Context, CancelReachesChildrenAndNamesTheCause) {
  auto [parent, cancelParent] = withCancel(Context());
  // An hour cannot pass during the test, so the error found in the child must come from the
  // parent.
  auto [child, cancelChild] = withTimeout(parent, std::chrono::hours(1));
  EXPECT_FALSE(child.done());
  cancelParent();
  ASSERT_TRUE(child.done());
  EXPECT_EQ(child.err()->message(), "context canceled");
  EXPECT_TRUE(child.err()->isCanceled());
  (void)cancelChild;
}

TEST(Context, DeadlineEndsSleepsEarlyWithItsOwnError) {
  auto [context, cancel] = withTimeout(Context(), std::chrono::milliseconds(30));
  auto started = Clock::now();
  EXPECT_FALSE(context.sleepFor(std::chrono::seconds(5)));
  // Two seconds lies well above the 30 ms deadline and below the 5 s sleep.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(context.err()->message(), "context deadline exceeded");
  EXPECT_TRUE(context.err()->isDeadlineExceeded());
  // A child of an expired parent is born expired.
  auto [child, cancelChild] = withCancel(context);
  EXPECT_TRUE(child.done());
  (void)cancel;
  (void)cancelChild;
}

TEST(Context, CancelFromAnotherThreadWakesASleeper) {
  auto [context, cancel] = withCancel(Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  EXPECT_FALSE(context.sleepFor(std::chrono::seconds(10)));
  canceller.join();
}

}  // namespace
}  // namespace dv
