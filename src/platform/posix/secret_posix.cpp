/*
 * Seals secrets with AES-256-GCM under a key kept in a file of the data folder, and hands them out
 * as base64 text. protectSecret creates the key when there is none; unprotectSecret only reads it,
 * since a fresh key could open nothing sealed before. Replacing the key file therefore makes
 * earlier texts unreadable. The mutex orders the threads of this process, and exclusive creation
 * of the file decides between processes.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/crypto.h"
#include "platform/secret.h"
#include "platform/system.h"

namespace dv::platform {

namespace {
// nonce (12) || ciphertext || tag (16), under a 32-byte key.
Result<std::string> aesGcmSeal(std::string_view key, std::string_view plaintext) {
  if (key.size() != 32) return fail("aes-gcm: key must be 32 bytes");
  // GCM must not see the same nonce twice under one key, so each seal draws a new one. It is no
  // secret and travels in front, where aesGcmOpen finds it.
  std::string nonce = randomBytes(12);
  std::string out = nonce;
  // A 5-byte text gives 12 + 5 + 16 = 33 bytes: the nonce at 0, the ciphertext at 12, the tag at
  // 17.
  out.resize(12 + plaintext.size() + 16);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int length = 0;
  bool ok = EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data() + 12), &length,
                              reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data() + 12 + length), &length) == 1 &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plaintext.size()) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) return fail("aes-gcm: encryption failed");
  return out;
}

Result<std::string> aesGcmOpen(std::string_view key, std::string_view sealed) {
  if (key.size() != 32) return fail("aes-gcm: key must be 32 bytes");
  // An empty text still seals to 28 bytes. The check also keeps the subtraction below from
  // wrapping around.
  if (sealed.size() < 12 + 16) return fail("aes-gcm: message too short");
  size_t textSize = sealed.size() - 12 - 16;
  std::string out(textSize, '\0');
  std::string tag(sealed.substr(12 + textSize));
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int length = 0;
  // The update step writes plaintext before anything is verified; the final step compares the tag,
  // which must be set by then. So `out` may leave this function only when the whole chain
  // succeeded. A wrong key and a changed byte end in the same error.
  bool ok =
      EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(sealed.data())) == 1 &&
      EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                        reinterpret_cast<const unsigned char*>(sealed.data() + 12), static_cast<int>(textSize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data() + length), &length) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) return fail("aes-gcm: message not authentic");
  return out;
}

constexpr const char* kKeyFile = "secret.key";
std::mutex keyMutex;

Result<std::string> loadKey(const std::string& dataDir, bool create) {
  std::lock_guard lock(keyMutex);
  std::string path = joinPath(dataDir, kKeyFile);
  // The limit is above 32 so that an overlong file shows: one of 40 bytes reads as 40 and is
  // refused, where a limit of 32 would accept its first 32 bytes as the key.
  if (auto key = readFile(path, 64); key && key->size() == 32) return *key;
  if (!create) return fail("no secret key");
  std::string key = randomBytes(32);
  // O_EXCL: never overwrite a key another process has just written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int code = errno;
    if (code == EEXIST) {
      // Another process may have created the key since the read above. Its key has to be used, or
      // the two would seal under different keys.
      if (auto existing = readFile(path, 64); existing && existing->size() == 32) return *existing;
      // A key file that cannot be used (truncated, overlong) protects nothing any more: what it
      // sealed is unreadable anyway. A new key takes its place, so settings can still be saved.
      if (auto replaced = replaceFile(path, key, 0600); replaced) return key;
    }
    return fail(std::string("secret key: ") + std::strerror(code));
  }
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ::close(fd);
  // A partly written key is removed, so that the next call can create the file anew.
  if (!ok) {
    ::unlink(path.c_str());
    return fail("secret key: write failed");
  }
  return key;
}
}  // namespace

Result<std::string> protectSecret(const std::string& dataDir, std::string_view plain) {
  auto key = loadKey(dataDir, true);
  if (!key) return fail(key.error());
  auto sealed = aesGcmSeal(*key, plain);
  if (!sealed) return fail(sealed.error());
  return base64Encode(*sealed);
}

Result<std::string> unprotectSecret(const std::string& dataDir, std::string_view protectedText) {
  auto sealed = base64Decode(protectedText);
  if (!sealed) return fail(sealed.error());
  auto key = loadKey(dataDir, false);
  if (!key) return fail(key.error());
  return aesGcmOpen(*key, *sealed);
}

}  // namespace dv::platform
