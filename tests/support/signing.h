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

  static ReleaseKey generate();

  // Signature over the compact form of `rawValue`, in base64.
  std::string sign(std::string_view rawValue) const;

  // {"keyId":"test","<member>":<rawValue>,"signature":"<signature>"} with the value as given.
  static std::string envelope(std::string_view member, std::string_view rawValue, std::string_view signature);

  std::string signedEnvelope(std::string_view member, std::string_view rawValue) const;
};

inline constexpr const char* kSampleManifest =
    R"({"product":"dv-varer","studio":"Drevanta Games","channel":"release","version":"1.2.0","build":120,)"
    R"("publishedAt":"2026-03-01","launchExe":"DV Varer.exe","files":[)"
    R"({"path":"DV Varer.exe","size":3,"sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","url":"/files/a"}]})";

inline constexpr const char* kSampleLauncher =
    R"({"version":"0.9.4.70","size":3,"sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","url":"/launcher/dvlauncher"})";

}  // namespace dv::testing
