// SHA-256, random bytes and PBKDF2 through the system's BCrypt; Ed25519 through libsodium,
// which Windows does not offer.
#include "platform/windows/wide.h"  // windows.h before the other system headers

#include <bcrypt.h>
#include <sodium/crypto_sign_ed25519.h>
#include <sodium/utils.h>

#include <cstdlib>

#include "platform/crypto.h"

namespace dv::platform {

namespace {
// Aborts on failure, so callers get a usable handle and need no check of their own.
BCRYPT_ALG_HANDLE openAlgorithm(const wchar_t* id, ULONG flags) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  // Without SHA-256 nothing can be verified: a failure here is not survivable.
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, id, nullptr, flags))) std::abort();
  return algorithm;
}

BCRYPT_ALG_HANDLE sha256Algorithm() {
  // Opened on first use and then shared by every hash in the process. C++ runs this initialisation
  // once even when threads race to it. The provider is not closed here, so it lasts until the
  // process ends.
  static BCRYPT_ALG_HANDLE algorithm = openAlgorithm(BCRYPT_SHA256_ALGORITHM, 0);
  return algorithm;
}

BCRYPT_ALG_HANDLE hmacSha256Algorithm() {
  // BCryptDeriveKeyPBKDF2 needs a provider opened for HMAC, so the plain hashing provider above
  // cannot stand in for this one.
  static BCRYPT_ALG_HANDLE algorithm = openAlgorithm(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return algorithm;
}

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
}  // namespace

// Owns the BCrypt hash object. The null default lets the destructor run correctly even if no hash
// was created.
struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // The null buffer and zero size make BCrypt allocate the hash object's memory itself;
  // BCryptDestroyHash later frees it.
  if (!BCRYPT_SUCCESS(BCryptCreateHash(sha256Algorithm(), &state_->hash, nullptr, 0, nullptr, 0, 0))) std::abort();
}
// Defaulted here and not in the class, because deleting State needs its full definition.
Sha256::~Sha256() = default;

// BCrypt takes lengths as a 32-bit ULONG, so large input goes in pieces of at most 1 GiB: 2.5 GiB
// is hashed as 1, 1 and 0.5. Size zero feeds nothing. The const_cast only suits BCrypt's
// signature; the data is read, not written.
void Sha256::update(const void* data, size_t size) {
  auto* at = static_cast<UCHAR*>(const_cast<void*>(data));
  while (size > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
    BCryptHashData(state_->hash, at, chunk, 0);
    at += chunk;
    size -= chunk;
  }
}

// Ends the computation: the hash was created without the reusable flag, so neither update nor a
// second finish may follow.
std::array<uint8_t, 32> Sha256::finish() {
  std::array<uint8_t, 32> digest{};
  BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  return digest;
}

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  // libsodium gets bare pointers and assumes 32 key bytes and 64 signature bytes; a shorter view
  // would be read past its end.
  if (publicKey.size() != crypto_sign_ed25519_PUBLICKEYBYTES || signature.size() != crypto_sign_ed25519_BYTES)
    return false;
  return crypto_sign_ed25519_verify_detached(bytes(signature), bytes(message), message.size(), bytes(publicKey)) == 0;
}

namespace {
// libsodium's secret key is the 32-byte seed followed by the public key.
Result<std::string> secretKeyFromSeed(std::string_view seed, std::string* publicKey = nullptr) {
  if (seed.size() != crypto_sign_ed25519_SEEDBYTES) return fail("ed25519: private key must be 32 bytes");
  std::string secret(crypto_sign_ed25519_SECRETKEYBYTES, '\0');
  std::string pub(crypto_sign_ed25519_PUBLICKEYBYTES, '\0');
  if (crypto_sign_ed25519_seed_keypair(reinterpret_cast<unsigned char*>(pub.data()),
                                       reinterpret_cast<unsigned char*>(secret.data()), bytes(seed)) != 0)
    return fail("ed25519: bad private key");
  // Callers that only sign leave the pointer null and skip this copy.
  if (publicKey) *publicKey = pub;
  return secret;
}
}  // namespace

// Takes the 32-byte seed, not libsodium's 64-byte form, which is rebuilt for each call and wiped
// once the signature is made. The null argument declines the signature length, which is fixed.
Result<std::string> ed25519Sign(std::string_view privateKey, std::string_view message) {
  auto secret = secretKeyFromSeed(privateKey);
  if (!secret) return fail(secret.error());
  std::string signature(crypto_sign_ed25519_BYTES, '\0');
  crypto_sign_ed25519_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr, bytes(message),
                               message.size(), bytes(*secret));
  sodium_memzero(secret->data(), secret->size());
  return signature;
}

// Derives the whole key pair from the seed, keeps the public half and wipes the secret one.
Result<std::string> ed25519PublicKey(std::string_view privateKey) {
  std::string publicKey;
  auto secret = secretKeyFromSeed(privateKey, &publicKey);
  if (!secret) return fail(secret.error());
  sodium_memzero(secret->data(), secret->size());
  return publicKey;
}

std::string randomBytes(size_t count) {
  std::string out(count, '\0');
  // The null provider goes with the system-preferred flag. Failure aborts, since returning would
  // hand out a string of zeros as if it were random.
  if (count > 0 && !BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<UCHAR*>(out.data()),
                                                   static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    std::abort();
  return out;
}

std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t length) {
  std::string out(length, '\0');
  BCryptDeriveKeyPBKDF2(hmacSha256Algorithm(), const_cast<UCHAR*>(bytes(password)), static_cast<ULONG>(password.size()),
                        const_cast<UCHAR*>(bytes(salt)), static_cast<ULONG>(salt.size()),
                        static_cast<ULONGLONG>(iterations), reinterpret_cast<UCHAR*>(out.data()),
                        static_cast<ULONG>(length), 0);
  return out;
}

// Only the contents are compared in constant time; different lengths return early, so the length
// itself is not hidden.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace dv::platform
