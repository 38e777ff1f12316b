/*
 * Puts hashing, Ed25519, random bytes and password derivation on OpenSSL. A hash object owns one
 * digest context from construction on: update feeds it and finish reads it out, once. The Ed25519
 * functions keep no state between calls; each checks the raw lengths, builds a key object from the
 * bytes, does its one operation and frees what it made before returning. A bad key or failed step
 * comes back as false from verification, and as an error from signing and public key derivation.
 */
#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/crypto.h"

namespace dv::platform {

struct Sha256::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr); }
// Defaulted here, not in the header, because unique_ptr can only delete State where its definition
// is complete.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) { EVP_DigestUpdate(state_->context, data, size); }

// The array is exactly SHA-256's digest size, so the length OpenSSL reports back is not needed.
std::array<uint8_t, 32> Sha256::finish() {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  return digest;
}

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(publicKey.data()), 32);
  if (!key) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // The digest argument stays null because Ed25519 hashes inside the algorithm and OpenSSL refuses
  // a separate one. The whole message goes in with one call, as this algorithm has no update
  // steps.
  bool ok = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), 64,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return ok;
}

Result<std::string> ed25519Sign(std::string_view privateKey, std::string_view message) {
  if (privateKey.size() != 32) return fail("ed25519: private key must be 32 bytes");
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(privateKey.data()), 32);
  if (!key) return fail("ed25519: bad private key");
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::string signature(64, '\0');
  // Goes in as the room in the buffer and comes back as the bytes written, so it is compared with
  // 64 again afterwards.
  size_t length = signature.size();
  bool ok = EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  if (!ok || length != 64) return fail("ed25519: signing failed");
  return signature;
}

Result<std::string> ed25519PublicKey(std::string_view privateKey) {
  if (privateKey.size() != 32) return fail("ed25519: private key must be 32 bytes");
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(privateKey.data()), 32);
  if (!key) return fail("ed25519: bad private key");
  std::string publicKey(32, '\0');
  size_t length = 32;
  bool ok = EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(publicKey.data()), &length) == 1;
  EVP_PKEY_free(key);
  if (!ok) return fail("ed25519: cannot derive public key");
  return publicKey;
}

std::string randomBytes(size_t count) {
  std::string out(count, '\0');
  // Ends the process when the generator fails, since the buffer still holds its zero fill and a
  // caller would take that for a random key.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) std::abort();
  return out;
}

// The sizes are passed explicitly, so a zero byte inside the password or salt does not cut it
// short.
std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t length) {
  std::string out(length, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // The sizes must match first, because CRYPTO_memcmp reads the same count from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace dv::platform
