/*
 * Checks the two entry points that accept signed update data, one for release manifests and one
 * for launcher releases. Each takes an envelope and a base64 public key, and gives either the
 * decoded record or the error of the first step that failed. Envelopes are built with freshly
 * generated keys, either correctly signed or assembled by hand around a chosen value and
 * signature. The failure tables break one step at a time and compare messages, so they also fix
 * the order in which the steps run.
 */
#include "updater/verification.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "support/signing.h"

namespace dv::updater {
namespace {

using dv::testing::kSampleLauncher;
using dv::testing::kSampleManifest;
using dv::testing::ReleaseKey;

// GoogleTest builds a new fixture for each test, so every test signs with its own key and no
// signature can carry over.
class VerifySignedManifestTest : public ::testing::Test {
 protected:
  ReleaseKey key = ReleaseKey::generate();
};

TEST_F(VerifySignedManifestTest, AcceptsSignedManifestAndDecodesTheSignedText) {
  auto manifest = VerifySignedManifest(key.signedEnvelope("manifest", kSampleManifest), key.publicKeyB64);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  EXPECT_EQ(manifest->Version, "1.2.0");
  EXPECT_EQ(manifest->Build, 120);
  ASSERT_EQ(manifest->Files.size(), 1u);
  EXPECT_EQ(manifest->Files[0].Path, "DV Varer.exe");
}

TEST_F(VerifySignedManifestTest, ToleratesRespacingButNotRewriting) {
  const std::string signature = key.sign(kSampleManifest);
  // The server may re-indent the value; the compact text stays the one that was signed.
  std::string spaced;
  // This adds whitespace after each comma and opening bracket without looking at string limits, so
  // the sample must not hold these characters inside a string; otherwise its values would change
  // and the case would rightly be refused.
  for (char c : std::string_view(kSampleManifest)) {
    spaced += c;
    if (c == ',' || c == '{' || c == '[') spaced += "\n    ";
  }
  // Puts a space and a tab between the "version" name and its colon. The search still matches
  // after the loop, because line breaks were added only after commas and opening brackets.
  spaced.insert(spaced.find(":\"1.2.0\""), " \t");
  spaced += "\r\n";

  std::string swapped = kSampleManifest;
  // The sample must contain this exact text: if it is missing, find returns npos and replace
  // throws. Both orders mean the same JSON, yet only the signed order may pass.
  swapped.replace(swapped.find(R"("product":"dv-varer","studio":"Drevanta Games")"),
                  std::string(R"("product":"dv-varer","studio":"Drevanta Games")").size(),
                  R"("studio":"Drevanta Games","product":"dv-varer")");
  std::string escaped = kSampleManifest;
  escaped.replace(escaped.find("dv-varer"), 1, "\\u0064");  // same value, different text

  struct Case {
    const char* name;
    std::string value;
    bool accepted;
  };
  const Case cases[] = {
      {"re-indented", spaced, true},
      {"members swapped", swapped, false},
      {"letter as unicode escape", escaped, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three cases carry the signature of the unmodified sample; only the value around it
    // differs.
    auto result = VerifySignedManifest(ReleaseKey::envelope("manifest", c.value, signature), key.publicKeyB64);
    if (c.accepted) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(result->Product, "dv-varer");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(),
                "НЕВЕРНАЯ ЦИФРОВАЯ ПОДПИСЬ Ed25519 — обновление отклонено из соображений безопасности");
    }
  }
}

TEST_F(VerifySignedManifestTest, SignatureAndKeyWithLineBreaksAreAccepted) {
  // The doubled backslash puts a JSON escape into the envelope, so the line break appears only
  // after the signature string is decoded. The key, in contrast, gets a real space and line break.
  const std::string body = ReleaseKey::envelope("manifest", kSampleManifest, key.sign(kSampleManifest) + "\\n");
  EXPECT_TRUE(VerifySignedManifest(body, " " + key.publicKeyB64 + "\n").has_value());
}

TEST_F(VerifySignedManifestTest, EveryStepFailsWithItsOwnMessage) {
  const std::string good = key.signedEnvelope("manifest", kSampleManifest);
  const std::string signature = key.sign(kSampleManifest);
  // Valid base64 of 63 bytes, one short of an Ed25519 signature, so it is the length check that
  // fails and not the decoding.
  const std::string shortSignature = platform::base64Encode(std::string(63, 'x'));
  const std::string otherKey = ReleaseKey::generate().publicKeyB64;
  // This and the next two texts are signed correctly, so they pass the signature check and fail
  // only afterwards: here by a mistyped version, then by an empty version and by an empty file
  // list.
  const std::string notARecord = R"({"version":5,"files":[]})";
  const std::string noVersion = R"({"version":"","files":[{"path":"a"}]})";
  const std::string noFiles = R"({"version":"1.0","files":[]})";

  struct Case {
    const char* name;
    std::string body;
    std::string publicKey;
    std::string message;  // exact, or a prefix when it ends in ": "
  };
  // The rows follow the order of the steps: key, envelope, presence of manifest and signature,
  // form of the signature, its verification, decoding of the signed text, and finally its
  // contents. A key of only whitespace counts as missing, not as malformed.
  const std::vector<Case> cases = {
      {"empty key", good, " \n", "отсутствует публичный ключ подписи обновлений (Ed25519)"},
      {"key not base64", good, "not base64!", "некорректный публичный ключ Ed25519"},
      {"key of 31 bytes", good, platform::base64Encode(std::string(31, 'k')), "некорректный публичный ключ Ed25519"},
      // The key is checked before the body is even parsed.
      {"bad key wins over bad body", "{", "", "отсутствует публичный ключ подписи обновлений (Ed25519)"},
      {"body not JSON", "{\"manifest\":", key.publicKeyB64, "ошибка разбора манифеста: "},
      {"signature of wrong type", R"({"manifest":{},"signature":5})", key.publicKeyB64, "ошибка разбора манифеста: "},
      {"manifest absent", R"({"signature":")" + signature + "\"}", key.publicKeyB64, "манифест не содержит подписи"},
      {"signature empty", ReleaseKey::envelope("manifest", kSampleManifest, ""), key.publicKeyB64,
       "манифест не содержит подписи"},
      {"signature of 63 bytes", ReleaseKey::envelope("manifest", kSampleManifest, shortSignature), key.publicKeyB64,
       "повреждена цифровая подпись манифеста"},
      {"signature not base64", ReleaseKey::envelope("manifest", kSampleManifest, "@@@@"), key.publicKeyB64,
       "повреждена цифровая подпись манифеста"},
      {"other key", good, otherKey,
       "НЕВЕРНАЯ ЦИФРОВАЯ ПОДПИСЬ Ed25519 — обновление отклонено из соображений безопасности"},
      {"signed text not a manifest", key.signedEnvelope("manifest", notARecord), key.publicKeyB64,
       "ошибка разбора данных манифеста: "},
      {"signed manifest without version", key.signedEnvelope("manifest", noVersion), key.publicKeyB64,
       "манифест пуст или не содержит файлов релиза"},
      {"signed manifest without files", key.signedEnvelope("manifest", noFiles), key.publicKeyB64,
       "манифест пуст или не содержит файлов релиза"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = VerifySignedManifest(c.body, c.publicKey);
    ASSERT_FALSE(result.has_value());
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
      // The prefix alone is not enough: the parser's reason must follow it.
      EXPECT_GT(result.error().message().size(), c.message.size());
    } else {
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
}

TEST(VerifySignedLauncherRelease, AcceptsSignedRelease) {
  auto key = ReleaseKey::generate();
  // The envelope names its payload "launcher" here, not "manifest"; the rest of the signing is the
  // same.
  auto release = VerifySignedLauncherRelease(key.signedEnvelope("launcher", kSampleLauncher), key.publicKeyB64);
  ASSERT_TRUE(release.has_value()) << release.error().message();
  EXPECT_EQ(release->Version, "0.9.4.70");
  EXPECT_EQ(release->URL, "/launcher/dvlauncher");
  EXPECT_EQ(release->Notes, "");
}

TEST(VerifySignedLauncherRelease, EveryStepFailsWithItsOwnMessage) {
  auto key = ReleaseKey::generate();
  const std::string good = key.signedEnvelope("launcher", kSampleLauncher);
  const std::string badEnvelope = R"({"launcher":{},"signature":[]})";
  const std::string notARecord = R"({"version":1})";
  // The reader's own errors come back unchanged, with no prefix of ours.
  const std::string envelopeError = decodeSignedLauncherRelease(badEnvelope).error().message();
  const std::string recordError = decodeLauncherRelease(notARecord).error().message();

  struct Case {
    const char* name;
    std::string body;
    std::string publicKey;
    std::string message;
  };
  // A missing launcher and a missing signature share one message, as do a missing version, URL or
  // digest. The key AAAA is valid base64 but decodes to three bytes instead of 32. The last three
  // rows are correctly signed, so only the completeness check can refuse them.
  const std::vector<Case> cases = {
      {"empty key", good, "", "отсутствует публичный ключ Ed25519"},
      {"bad key", good, "AAAA", "некорректный публичный ключ Ed25519"},
      {"bad envelope", badEnvelope, key.publicKeyB64, envelopeError},
      {"launcher missing", R"({"signature":")" + key.sign(kSampleLauncher) + "\"}", key.publicKeyB64,
       "отсутствует подпись обновления лаунчера"},
      {"signature missing", R"({"launcher":)" + std::string(kSampleLauncher) + "}", key.publicKeyB64,
       "отсутствует подпись обновления лаунчера"},
      {"signature of 63 bytes",
       ReleaseKey::envelope("launcher", kSampleLauncher, platform::base64Encode(std::string(63, 's'))),
       key.publicKeyB64, "повреждена подпись обновления лаунчера"},
      {"other key", good, ReleaseKey::generate().publicKeyB64, "неверная подпись Ed25519 обновления лаунчера"},
      {"signed text not a release", key.signedEnvelope("launcher", notARecord), key.publicKeyB64, recordError},
      {"no version", key.signedEnvelope("launcher", R"({"url":"/l","sha256":"ab"})"), key.publicKeyB64,
       "неполные данные обновления лаунчера"},
      {"no url", key.signedEnvelope("launcher", R"({"version":"1","sha256":"ab"})"), key.publicKeyB64,
       "неполные данные обновления лаунчера"},
      {"no digest", key.signedEnvelope("launcher", R"({"version":"1","url":"/l"})"), key.publicKeyB64,
       "неполные данные обновления лаунчера"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = VerifySignedLauncherRelease(c.body, c.publicKey);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
}

}  // namespace
}  // namespace dv::updater
