// Test helpers: a fresh release key and envelopes signed the way the maker's tool signs them.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/json.h"
#include "platform/crypto.h"

namespace dv::testing {

struct ReleaseKey {
  std::string privateKey;
  std::string publicKeyB64;

  static ReleaseKey generate() {
    auto pair = platform::ed25519Generate();
    EXPECT_TRUE(pair.has_value());
    return {pair->privateKey, platform::base64Encode(pair->publicKey)};
  }

  // Signature over the compact form of `rawValue`, in base64.
  std::string sign(std::string_view rawValue) const {
    auto compact = compactJson(rawValue);
    EXPECT_TRUE(compact.has_value()) << rawValue;
    auto signature = platform::ed25519Sign(privateKey, compact.value_or(""));
    EXPECT_TRUE(signature.has_value());
    return platform::base64Encode(signature.value_or(""));
  }

  // {"keyId":"test","<member>":<rawValue>,"signature":"<signature>"} with the value as given.
  static std::string envelope(std::string_view member, std::string_view rawValue, std::string_view signature) {
    return std::string(R"({"keyId":"test",")") + std::string(member) + "\":" + std::string(rawValue) +
           R"(,"signature":")" + std::string(signature) + "\"}";
  }

  std::string signedEnvelope(std::string_view member, std::string_view rawValue) const {
    return envelope(member, rawValue, sign(rawValue));
  }
};

inline constexpr const char* kSampleManifest =
    R"({"product":"dv-varer","studio":"Drevanta Games","channel":"release","version":"1.2.0","build":120,)"
    R"("publishedAt":"2026-03-01","launchExe":"DV Varer.exe","files":[)"
    R"({"path":"DV Varer.exe","size":3,"sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","url":"/files/a"}]})";

inline constexpr const char* kSampleLauncher =
    R"({"version":"0.9.4.70","size":3,"sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","url":"/launcher/dvlauncher"})";

}  // namespace dv::testing
