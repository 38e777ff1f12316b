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
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) { EVP_DigestUpdate(state_->context, data, size); }

std::array<uint8_t, 32> Sha256::finish() {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  return digest;
}

std::string Sha256::finishHex() {
  auto digest = finish();
  return hexLower(digest.data(), digest.size());
}

std::string sha256Hex(std::string_view data) {
  Sha256 hash;
  hash.update(data);
  return hash.finishHex();
}

std::string hexLower(const uint8_t* data, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xf];
  }
  return out;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int alphabetIndex(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean.push_back(c);
  if (clean.size() % 4 != 0) return fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding only at the very end, as the last one or two characters.
        if (i + 4 != clean.size() || k < 2) return fail("illegal base64 data at input byte " + std::to_string(i + k));
        v[k] = 0;
        ++padding;
      } else {
        if (padding) return fail("illegal base64 data at input byte " + std::to_string(i + k));
        v[k] = alphabetIndex(c);
        if (v[k] < 0) return fail("illegal base64 data at input byte " + std::to_string(i + k));
      }
    }
    uint32_t value = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(value >> 16));
    if (padding < 2) out.push_back(static_cast<char>((value >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(value & 0xff));
  }
  return out;
}

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(publicKey.data()), 32);
  if (!key) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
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

Result<Ed25519KeyPair> ed25519Generate() {
  Ed25519KeyPair pair;
  pair.privateKey = randomBytes(32);
  auto publicKey = ed25519PublicKey(pair.privateKey);
  if (!publicKey) return fail(publicKey.error());
  pair.publicKey = *publicKey;
  return pair;
}

std::string randomBytes(size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) std::abort();
  return out;
}

std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t length) {
  std::string out(length, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(length),
                    reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> aesGcmSeal(std::string_view key, std::string_view plaintext) {
  if (key.size() != 32) return fail("aes-gcm: key must be 32 bytes");
  std::string nonce = randomBytes(12);
  std::string out = nonce;
  out.resize(12 + plaintext.size() + 16);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int length = 0;
  bool ok = EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data() + 12), &length,
                              reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data() + 12 + length), &length) == 1 &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16,
                                out.data() + 12 + plaintext.size()) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) return fail("aes-gcm: encryption failed");
  return out;
}

Result<std::string> aesGcmOpen(std::string_view key, std::string_view sealed) {
  if (key.size() != 32) return fail("aes-gcm: key must be 32 bytes");
  if (sealed.size() < 12 + 16) return fail("aes-gcm: message too short");
  size_t textSize = sealed.size() - 12 - 16;
  std::string out(textSize, '\0');
  std::string tag(sealed.substr(12 + textSize));
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int length = 0;
  bool ok = EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(sealed.data())) == 1 &&
            EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                              reinterpret_cast<const unsigned char*>(sealed.data() + 12),
                              static_cast<int>(textSize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data() + length), &length) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) return fail("aes-gcm: message not authentic");
  return out;
}

}  // namespace dv::platform
