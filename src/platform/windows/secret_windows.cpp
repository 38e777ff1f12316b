// The token is protected with the per-user data protection interface: only the same user on
// the same machine can unprotect it. No extra entropy and no prompt.
#include "platform/windows/wide.h"  // windows.h before the other system headers

#include <dpapi.h>

#include "platform/crypto.h"
#include "platform/secret.h"

namespace dv::platform {

namespace {
std::string takeBlob(DATA_BLOB& blob) {
  std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  SecureZeroMemory(blob.pbData, blob.cbData);
  LocalFree(blob.pbData);
  return bytes;
}
}  // namespace

Result<std::string> protectSecret(const std::string&, std::string_view plain) {
  DATA_BLOB input{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB output{};
  if (!CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output))
    return fail("CryptProtectData: " + windows::systemMessage(GetLastError()));
  return base64Encode(takeBlob(output));
}

Result<std::string> unprotectSecret(const std::string&, std::string_view protectedText) {
  auto sealed = base64Decode(protectedText);
  if (!sealed) return fail(sealed.error());
  DATA_BLOB input{static_cast<DWORD>(sealed->size()), reinterpret_cast<BYTE*>(sealed->data())};
  DATA_BLOB output{};
  if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output))
    return fail("CryptUnprotectData: " + windows::systemMessage(GetLastError()));
  return takeBlob(output);
}

}  // namespace dv::platform
