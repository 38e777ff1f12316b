#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/crypto.h"
#include "platform/secret.h"
#include "platform/system.h"

namespace dv::platform {

namespace {
constexpr const char* kKeyFile = "secret.key";
std::mutex keyMutex;

Result<std::string> loadKey(const std::string& dataDir, bool create) {
  std::lock_guard lock(keyMutex);
  std::string path = joinPath(dataDir, kKeyFile);
  if (auto key = readFile(path, 64); key && key->size() == 32) return *key;
  if (!create) return fail("no secret key");
  std::string key = randomBytes(32);
  // O_EXCL: never overwrite a key another process has just written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int code = errno;
    if (code == EEXIST) {
      if (auto existing = readFile(path, 64); existing && existing->size() == 32) return *existing;
      // A key file that cannot be used (truncated, overlong) protects nothing any more: what it
      // sealed is unreadable anyway. A new key takes its place, so settings can still be saved.
      if (auto replaced = replaceFile(path, key, 0600); replaced) return key;
    }
    return fail(std::string("secret key: ") + std::strerror(code));
  }
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ::close(fd);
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
