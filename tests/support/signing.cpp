/*
 * Makes Ed25519 keys and wraps raw JSON values in signed envelopes: signedEnvelope signs the
 * compacted value, while envelope splices in the value as given, so its spacing has no effect on
 * the signature.
 */
#include "support/signing.h"

namespace dv::testing {

ReleaseKey ReleaseKey::generate() {
  auto pair = platform::ed25519Generate();
  EXPECT_TRUE(pair.has_value());
  return {pair->privateKey, platform::base64Encode(pair->publicKey)};
}

std::string ReleaseKey::sign(std::string_view rawValue) const {
  auto compact = compactJson(rawValue);
  EXPECT_TRUE(compact.has_value()) << rawValue;
  auto signature = platform::ed25519Sign(privateKey, compact.value_or(""));
  EXPECT_TRUE(signature.has_value());
  return platform::base64Encode(signature.value_or(""));
}

// The parts are joined without escaping, so member and signature must already be fit to stand
// inside a JSON string.
std::string ReleaseKey::envelope(std::string_view member, std::string_view rawValue, std::string_view signature) {
  return std::string(R"({"keyId":"test",")") + std::string(member) + "\":" + std::string(rawValue) +
         R"(,"signature":")" + std::string(signature) + "\"}";
}

std::string ReleaseKey::signedEnvelope(std::string_view member, std::string_view rawValue) const {
  return envelope(member, rawValue, sign(rawValue));
}

}  // namespace dv::testing
