// The compact-text builder and VerifySignedManifest. The input is a manifest's raw text:
// its compact form must be stable and mean the same JSON; signed with the test key it is
// accepted exactly when its compact text decodes to a usable manifest, and the record
// returned is the one decoded from that text. An unsigned envelope around it never passes.
#include <string>

#include "../fuzz_common.h"
#include "core/json.h"
#include "platform/crypto.h"
#include "updater/verification.h"

namespace {
const std::string kSeed(32, '\x07');
const std::string& publicKey() {
  static const std::string key = dv::platform::base64Encode(*dv::platform::ed25519PublicKey(kSeed));
  return key;
}
std::string envelope(std::string_view raw, std::string_view signature) {
  return std::string(R"({"keyId":"fuzz","manifest":)") + std::string(raw) + R"(,"signature":")" +
         std::string(signature) + "\"}";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto raw = fuzzText(data, size);
  auto compact = dv::compactJson(raw);
  if (!compact) return 0;
  auto twice = dv::compactJson(*compact);
  DV_FUZZ_CHECK(twice && *twice == *compact);
  auto parsedRaw = dv::parseJson(raw);
  auto parsedCompact = dv::parseJson(*compact);
  DV_FUZZ_CHECK(parsedRaw && parsedCompact && *parsedRaw == *parsedCompact);

  auto signature = dv::platform::ed25519Sign(kSeed, *compact);
  DV_FUZZ_CHECK(signature.has_value());
  std::string good = envelope(raw, dv::platform::base64Encode(*signature));
  auto verified = dv::updater::VerifySignedManifest(good, publicKey());
  auto decoded = dv::updater::decodeReleaseManifest(*compact);
  bool usable = parsedRaw->is_object() && decoded && !decoded->Version.empty() && !decoded->Files.empty();
  DV_FUZZ_CHECK(verified.has_value() == usable);
  if (verified)
    DV_FUZZ_CHECK(dv::writeJson(dv::updater::toJson(*verified)) == dv::writeJson(dv::updater::toJson(*decoded)));

  auto unsignedOne = dv::updater::VerifySignedManifest(envelope(raw, std::string(88, 'A')), publicKey());
  DV_FUZZ_CHECK(!unsignedOne.has_value());
  return 0;
}
