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

}  // namespace
}  // namespace dv
