/*
 * Turns a signed envelope into a record, or into an error worded for that kind of envelope. Both
 * entry points take the same path: decode the key, decode the envelope, verify its compact text,
 * decode the record from that text and check that the fields needed are filled. The first failing
 * step ends the path, and a constant table of texts supplies its message. Nothing is kept between
 * calls.
 */
#include "updater/verification.h"

#include "core/json.h"
#include "core/text.h"
#include "platform/crypto.h"

namespace dv::updater {

namespace {

// What each kind of envelope says when a step fails. A null wrap prefix means the reader's
// error is returned unchanged.
struct EnvelopeTexts {
  // Goes straight to fail, so it needs a text; only badEnvelope, badCompactText and badRecord pass
  // through wrapOrPass and may be null.
  const char* missingKey;
  const char* badKey;
  const char* badEnvelope;
  const char* missingSignature;
  const char* badSignatureEncoding;
  const char* badCompactText;
  const char* signatureMismatch;
  const char* badRecord;
};

constexpr EnvelopeTexts kManifestTexts{
    .missingKey = "отсутствует публичный ключ подписи обновлений (Ed25519)",
    .badKey = "некорректный публичный ключ Ed25519",
    .badEnvelope = "ошибка разбора манифеста",
    .missingSignature = "манифест не содержит подписи",
    .badSignatureEncoding = "повреждена цифровая подпись манифеста",
    .badCompactText = "некорректный JSON манифеста",
    .signatureMismatch = "НЕВЕРНАЯ ЦИФРОВАЯ ПОДПИСЬ Ed25519 — обновление отклонено из соображений безопасности",
    .badRecord = "ошибка разбора данных манифеста",
};
constexpr const char* kEmptyManifest = "манифест пуст или не содержит файлов релиза";

constexpr EnvelopeTexts kLauncherTexts{
    .missingKey = "отсутствует публичный ключ Ed25519",
    .badKey = "некорректный публичный ключ Ed25519",
    .badEnvelope = nullptr,
    .missingSignature = "отсутствует подпись обновления лаунчера",
    .badSignatureEncoding = "повреждена подпись обновления лаунчера",
    .badCompactText = nullptr,
    .signatureMismatch = "неверная подпись Ed25519 обновления лаунчера",
    .badRecord = nullptr,
};
constexpr const char* kIncompleteLauncher = "неполные данные обновления лаунчера";

std::unexpected<Error> wrapOrPass(const char* prefix, const Error& cause) {
  return prefix ? wrap(prefix, cause) : fail(cause);
}

Result<std::string> decodeKey(std::string_view publicKeyB64, const EnvelopeTexts& texts) {
  std::string_view trimmed = trimSpace(publicKeyB64);
  // A key of nothing but whitespace is reported as missing, not as malformed.
  if (trimmed.empty()) return fail(texts.missingKey);
  auto key = platform::base64Decode(trimmed);
  // An Ed25519 public key is exactly 32 bytes, which is 44 characters of padded base64.
  if (!key || key->size() != 32) return fail(texts.badKey);
  return std::move(*key);
}

// Steps shared by both envelopes once decoded: signature, compact text, verification.
// Returns the compact text, which is the only text the record may be decoded from.
Result<std::string> verifiedText(const std::string& key, const std::string& raw, const std::string& signatureB64,
                                 const EnvelopeTexts& texts) {
  // This test runs before the trim, so a signature of spaces gets past it and is refused below by
  // its decoded length, with the encoding message.
  if (raw.empty() || signatureB64.empty()) return fail(texts.missingSignature);
  auto signature = platform::base64Decode(trimSpace(signatureB64));
  // An Ed25519 signature is always 64 bytes; checking that here tells a damaged signature apart
  // from one that does not match.
  if (!signature || signature->size() != 64) return fail(texts.badSignatureEncoding);
  // The signature covers the compact form, so spacing between tokens does not matter: { "a": 1 }
  // is checked as {"a":1}.
  auto compact = compactJson(raw);
  if (!compact) return wrapOrPass(texts.badCompactText, compact.error());
  if (!platform::ed25519Verify(key, *compact, *signature)) return fail(texts.signatureMismatch);
  return std::move(*compact);
}

}  // namespace

Result<ReleaseManifest> VerifySignedManifest(std::string_view body, std::string_view publicKeyB64) {
  const auto& texts = kManifestTexts;
  // The key comes before the body, so a missing key is reported even when the envelope is bad too.
  auto key = decodeKey(publicKeyB64, texts);
  if (!key) return fail(key.error());
  auto envelope = decodeSignedManifest(body);
  if (!envelope) return wrapOrPass(texts.badEnvelope, envelope.error());
  auto text = verifiedText(*key, envelope->Manifest, envelope->Signature, texts);
  if (!text) return fail(text.error());
  auto manifest = decodeReleaseManifest(*text);
  if (!manifest) return wrapOrPass(texts.badRecord, manifest.error());
  // A matching signature does not make a manifest usable: without this test, one that lists no
  // files would be returned as a success.
  if (manifest->Version.empty() || manifest->Files.empty()) return fail(kEmptyManifest);
  return manifest;
}

Result<LauncherRelease> VerifySignedLauncherRelease(std::string_view body, std::string_view publicKeyB64) {
  const auto& texts = kLauncherTexts;
  auto key = decodeKey(publicKeyB64, texts);
  if (!key) return fail(key.error());
  auto envelope = decodeSignedLauncherRelease(body);
  if (!envelope) return wrapOrPass(texts.badEnvelope, envelope.error());
  auto text = verifiedText(*key, envelope->Launcher, envelope->Signature, texts);
  if (!text) return fail(text.error());
  auto release = decodeLauncherRelease(*text);
  if (!release) return wrapOrPass(texts.badRecord, release.error());
  // The digest ties the executable downloaded later to this signature, so a release without one is
  // refused just like one without a version or URL.
  if (release->Version.empty() || release->URL.empty() || release->SHA256.empty()) return fail(kIncompleteLauncher);
  return release;
}

}  // namespace dv::updater
