#include "core/error.h"

#include <gtest/gtest.h>

#include "core/context.h"

namespace dv {
namespace {

TEST(Error, WrappingKeepsTheKindOfTheCause) {
  auto wrapped = wrap("сервер обновлений недоступен", canceledError());
  EXPECT_EQ(wrapped.error().message(), "сервер обновлений недоступен: context canceled");
  EXPECT_TRUE(wrapped.error().isCanceled());
}

// Retry loops end at once on a context error only: no other kind may pass for one, and a
// wrapping error keeps the kind of its cause.
TEST(ErrorKinds, OnlyTheContextsOwnEndsAreContextErrorsAndWrapsKeepTheKind) {
  struct Case {
    ErrorCode code;
    bool contextError;
  } cases[] = {
      {ErrorCode::Other, false},        {ErrorCode::Canceled, true},     {ErrorCode::DeadlineExceeded, true},
      {ErrorCode::AuthRequired, false}, {ErrorCode::NotFound, false},    {ErrorCode::ServerRefused, false},
      {ErrorCode::Disk, false},         {ErrorCode::Undecodable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    Error cause("cause", c.code);
    EXPECT_EQ(cause.isContextError(), c.contextError);
    Error wrapped = wrap("шаг", wrap("inner", cause).error()).error();
    EXPECT_EQ(wrapped.message(), "шаг: inner: cause");
    EXPECT_TRUE(wrapped.is(c.code));
    EXPECT_EQ(wrapped.isContextError(), c.contextError);
  }
  EXPECT_EQ(authRequired().error().message(), "AUTH_REQUIRED");
  EXPECT_TRUE(authRequired().error().is(ErrorCode::AuthRequired));
}

}  // namespace
}  // namespace dv
