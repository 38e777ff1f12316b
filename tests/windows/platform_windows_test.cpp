// The Windows platform layer under wine.
#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/system.h"

namespace dv::platform {
namespace {

TEST(WindowsPlatform, Sha256OfKnownText) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace dv::platform
