// The parts of the crypto seam that need no library: hexadecimal and base64 text, and key
// generation from random bytes.
#include "platform/crypto.h"

namespace dv::platform {

// Goes through finish, so it too ends the hash: call one or the other, once.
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
    // High half first: 0x4d gives '4', then 'd'.
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xf];
  }
  return out;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The inverse of kAlphabet; -1 marks a character outside it, '=' included, so the decoder handles
// padding before asking.
int alphabetIndex(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

// Turns each three bytes into four 6-bit indexes, highest bits first: "Man" is 0x4d616e, indexes
// 19, 22, 5, 46, so "TWFu". The reserve rounds up to whole groups, so 4 bytes take 8 characters.
std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // The cast to unsigned keeps a byte above 0x7f from sign-extending over its neighbours in the
  // group.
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
    // One byte left fills two characters, the low bits of the second being zero: "M" gives "TQ==".
    // Two bytes left fill three: "Ma" gives "TWE=".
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
  // Counted after the line breaks are gone, so wrapped text passes. Positions in the errors below
  // count the same way, and empty text decodes to an empty string.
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
        // Once a '=' was seen, only another may follow in the group: "TQ=A" is refused.
        if (padding) return fail("illegal base64 data at input byte " + std::to_string(i + k));
        v[k] = alphabetIndex(c);
        if (v[k] < 0) return fail("illegal base64 data at input byte " + std::to_string(i + k));
      }
    }
    uint32_t value = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(value >> 16));
    // Each '=' takes one byte off the group's three: "TQ==" gives the value 0x4d0000 with two
    // paddings, so only 0x4d is written.
    if (padding < 2) out.push_back(static_cast<char>((value >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(value & 0xff));
  }
  return out;
}

Result<Ed25519KeyPair> ed25519Generate() {
  Ed25519KeyPair pair;
  // Ed25519 takes any 32 bytes as a seed, so random ones need no further check, and the public key
  // follows from them.
  pair.privateKey = randomBytes(32);
  auto publicKey = ed25519PublicKey(pair.privateKey);
  if (!publicKey) return fail(publicKey.error());
  pair.publicKey = *publicKey;
  return pair;
}

}  // namespace dv::platform
