// Cryptography on the machine's library: streaming SHA-256, Ed25519 (RFC 8032, no pre-hash,
// no context), standard base64 and random bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dv::platform {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The 32-byte digest; the object must not be used afterwards.
  std::array<uint8_t, 32> finish();
  // 64 lower-case hexadecimal digits.
  std::string finishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256Hex(std::string_view data);
std::string hexLower(const uint8_t* data, size_t size);

std::string base64Encode(std::string_view bytes);
// Standard alphabet with padding; line breaks are skipped. Fails on any other character or
// on a length that does not fit.
Result<std::string> base64Decode(std::string_view text);

// Keys and signatures as raw bytes (32-byte keys, 64-byte signatures).
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);
Result<std::string> ed25519Sign(std::string_view privateKey, std::string_view message);
Result<std::string> ed25519PublicKey(std::string_view privateKey);
struct Ed25519KeyPair {
  std::string privateKey;  // 32-byte seed
  std::string publicKey;   // 32 bytes
};
Result<Ed25519KeyPair> ed25519Generate();

std::string randomBytes(size_t count);

// PBKDF2-HMAC-SHA256 of a password, `length` bytes.
std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t length);
// Comparison whose time does not depend on where the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace dv::platform
